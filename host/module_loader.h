// Loading the platform library and the decoder module as the framework does: the platform goes
// in first with RTLD_GLOBAL, since the module imports the heap and print services by name and
// does not link them, then the module with RTLD_NOW, and its two entry points are resolved.
#pragma once

#include <string>

#include "lumo_v2_api.h"

namespace alac_host {

struct ModulePaths {
  std::string platform;
  std::string module;
};

struct LoadedModule {
  void* platform = nullptr;
  void* module = nullptr;
  lumo_v2_get_static_properties_fn get_static_properties = nullptr;
  lumo_v2_init_fn init = nullptr;
};

// Loads both libraries into *loaded, which must hold none; false with *error saying why, with
// nothing left loaded.
[[nodiscard]] bool load_module(const ModulePaths& paths, LoadedModule* loaded, std::string* error);
// Closes what *loaded holds, the module before the platform.
void unload_module(LoadedModule* loaded);
// A symbol of the loaded platform library, or null when it has none.
void* platform_symbol(const LoadedModule& loaded, const char* name);

}  // namespace alac_host
