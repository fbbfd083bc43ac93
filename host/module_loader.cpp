/*
 * Fills a LoadedModule in stages and takes it apart again. A failure after the platform is open
 * goes through unload_module, which copes with a half-filled record because it tests each handle
 * before closing it. The entry points lie inside the module, so they are cleared along with its
 * handle.
 */
#include "module_loader.h"

#include <dlfcn.h>

#include "module_records.h"

namespace alac_host {
namespace {

// dlerror returns null when no error is pending, and a null must not reach the %s of the callers.
const char* dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

bool load_module(const ModulePaths& paths, LoadedModule* loaded, std::string* error) {
  loaded->platform = dlopen(paths.platform.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (loaded->platform == nullptr) {
    *error = format("cannot load the platform library %s: %s", paths.platform.c_str(), dl_error());
    return false;
  }
  loaded->module = dlopen(paths.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded->module == nullptr) {
    *error = format("cannot load the module %s: %s", paths.module.c_str(), dl_error());
    // The message is formatted before this call, since the dlclose inside could replace the text
    // that dlerror holds.
    unload_module(loaded);
    return false;
  }
  // POSIX guarantees that a function address survives the round trip through void*.
  loaded->get_static_properties = reinterpret_cast<lumo_v2_get_static_properties_fn>(
      dlsym(loaded->module, ALAC_DEC_LUMO_V2_GET_STATIC_PROPERTIES));
  loaded->init = reinterpret_cast<lumo_v2_init_fn>(dlsym(loaded->module, ALAC_DEC_LUMO_V2_INIT));
  if (loaded->get_static_properties == nullptr || loaded->init == nullptr) {
    *error = format("the module %s does not export %s and %s", paths.module.c_str(),
                    ALAC_DEC_LUMO_V2_GET_STATIC_PROPERTIES, ALAC_DEC_LUMO_V2_INIT);
    unload_module(loaded);
    return false;
  }
  return true;
}

void unload_module(LoadedModule* loaded) {
  loaded->get_static_properties = nullptr;
  loaded->init = nullptr;
  // The module's imports are bound to the platform library, which therefore has to stay mapped
  // until the module's own teardown has run.
  if (loaded->module != nullptr) {
    dlclose(loaded->module);
    loaded->module = nullptr;
  }
  if (loaded->platform != nullptr) {
    dlclose(loaded->platform);
    loaded->platform = nullptr;
  }
}

void* platform_symbol(const LoadedModule& loaded, const char* name) {
  return loaded.platform != nullptr ? dlsym(loaded.platform, name) : nullptr;
}

}  // namespace alac_host
