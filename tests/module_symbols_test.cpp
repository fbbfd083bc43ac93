// The built module's dynamic symbol table, read from the file with nm, and the build-description
// objects it exports.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "module_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define MODULE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define MODULE_TEST_SANITIZED 1
#endif
#endif
#ifndef MODULE_TEST_SANITIZED
#define MODULE_TEST_SANITIZED 0
#endif

namespace module_host {
namespace {

constexpr const char* kModuleName = "alac_dec_lumo_v2";

// name -> size (0 when nm gives none) of the symbols nm lists with these options.
std::map<std::string, uint64_t> dynamic_symbols(const char* options) {
  std::map<std::string, uint64_t> out;
  const std::string command =
      std::string("nm -D -S ") + options + " '" + ALAC_TEST_MODULE_LIB + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "[value [size]] type name", the name possibly versioned (memset@GLIBC_2.2.5).
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string f; fields >> f;) parts.push_back(f);
    if (parts.size() < 2) continue;
    std::string name = parts.back();
    name = name.substr(0, name.find('@'));
    const uint64_t size = parts.size() >= 4 ? std::stoull(parts[1], nullptr, 16) : 0;
    out[name] = size;
  }
  pclose(pipe);
  return out;
}

TEST(ModuleSymbols, DefinesExactlyTheFiveExports) {
  const std::map<std::string, uint64_t> defined = dynamic_symbols("--defined-only");
  const std::set<std::string> exports = {
      "alac_dec_lumo_v2_get_static_properties", "alac_dec_lumo_v2_init",
      "shared_lib_build_property", "shared_lib_engineering_build_id", "shared_lib_halvix_build_id"};
  for (const std::string& name : exports) EXPECT_EQ(defined.count(name), 1u) << name;
  for (const auto& entry : defined) {
    const std::string& name = entry.first;
    if (exports.count(name) != 0) continue;
    // The undefined-behaviour checks of function calls add the type descriptions of the
    // functions they check.
    if (MODULE_TEST_SANITIZED && (name.rfind("_ZTIF", 0) == 0 || name.rfind("_ZTSF", 0) == 0)) {
      continue;
    }
    ADD_FAILURE() << "unexpected export " << name;
  }
  // The address sanitizer pads every global with a guard zone.
  const auto has_size = [&](const char* name, uint64_t bytes) {
    const uint64_t size = defined.count(name) != 0 ? defined.at(name) : 0;
    return MODULE_TEST_SANITIZED ? size >= bytes : size == bytes;
  };
  EXPECT_TRUE(has_size("shared_lib_build_property", 20));
  EXPECT_TRUE(has_size("shared_lib_engineering_build_id", 71));
  EXPECT_TRUE(has_size("shared_lib_halvix_build_id", 100));
}

TEST(ModuleSymbols, ImportsOnlyPlatformServicesAndTheCRuntime) {
  if (MODULE_TEST_SANITIZED) GTEST_SKIP() << "the sanitizer runtime adds imports of its own";
  const std::set<std::string> allowed = {
      "tarn_atrium_memory_malloc", "tarn_atrium_memory_free", "KOB_debug_v2", "KOB_debug",
      "memscpy", "memset", "memcpy", "vsnprintf",
      // Added by the C runtime and the toolchain, not by the module's code.
      "__stack_chk_fail", "__cxa_finalize", "__gmon_start__", "_ITM_registerTMCloneTable",
      "_ITM_deregisterTMCloneTable"};
  const std::map<std::string, uint64_t> undefined = dynamic_symbols("--undefined-only");
  EXPECT_FALSE(undefined.empty());
  for (const auto& entry : undefined) {
    EXPECT_EQ(allowed.count(entry.first), 1u) << "unexpected import " << entry.first;
  }
  // The module needs no C++ runtime at all.
  EXPECT_EQ(undefined.count("_Znwm") + undefined.count("_Znwj") + undefined.count("__cxa_throw") +
                undefined.count("__gxx_personality_v0"),
            0u);
}

// Nor does it load one: the only libraries it needs are the C library's.
TEST(ModuleSymbols, NeedsNoCxxRuntimeLibrary) {
  if (MODULE_TEST_SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs the C++ library";
  const std::string command = std::string("readelf -d '") + ALAC_TEST_MODULE_LIB + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  std::vector<std::string> needed;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text = line;
    const size_t open = text.find("Shared library: [");
    if (open == std::string::npos) continue;
    const size_t start = open + std::strlen("Shared library: [");
    needed.push_back(text.substr(start, text.find(']', start) - start));
  }
  pclose(pipe);
  for (const std::string& lib : needed) {
    EXPECT_TRUE(lib.rfind("libc.so", 0) == 0 || lib.rfind("libm.so", 0) == 0) << lib;
  }
}

// KOB_debug_v2 is imported weakly, so that the module loads where the platform lacks it.
TEST(ModuleSymbols, PrintServiceV2IsAWeakImport) {
  const std::string command = std::string("nm -D --undefined-only '") + ALAC_TEST_MODULE_LIB + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  std::string kind;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string type, name;
    fields >> type >> name;
    if (name.substr(0, name.find('@')) == "KOB_debug_v2") kind = type;
  }
  pclose(pipe);
  EXPECT_EQ(kind, "w");
}

void* module_symbol(const char* name) {
  return dlsym(loaded().module, name);
}

TEST(ModuleBuildDescription, PropertyWords) {
  const uint32_t* words = static_cast<const uint32_t*>(module_symbol("shared_lib_build_property"));
  ASSERT_NE(words, nullptr);
  const uint32_t want[5] = {0x00010002u, 0x00010001u, 0u, 11u, 0x00080205u};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(words[i], want[i]) << "word " << i;
}

// Zero-terminated texts, zero up to the end of their arrays.
std::string build_text(const char* name, size_t bytes) {
  const char* text = static_cast<const char*>(module_symbol(name));
  if (text == nullptr) return "";
  const size_t length = strnlen(text, bytes);
  EXPECT_LT(length, bytes) << name << " is not terminated";
  for (size_t i = length; i < bytes; ++i) EXPECT_EQ(text[i], '\0') << name << " byte " << i;
  return std::string(text, length);
}

const char* const kStamp =
    "(.+)_\\1_(Mon|Tue|Wed|Thu|Fri|Sat|Sun)_(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)_"
    "[0-9]{1,2}_[0-2][0-9]:[0-5][0-9]:[0-6][0-9]_[A-Za-z0-9+-]+_[0-9]{4}";

TEST(ModuleBuildDescription, BuildIdTexts) {
  const std::string engineering = build_text("shared_lib_engineering_build_id", 71);
  const std::string halvix = build_text("shared_lib_halvix_build_id", 100);
  std::smatch m;
  EXPECT_TRUE(std::regex_match(engineering, m,
                               std::regex(std::string("^") + kStamp + "_" + kModuleName + "$")))
      << engineering;
  EXPECT_TRUE(std::regex_match(
      halvix, m, std::regex(std::string("^") + kStamp + "_.+_1\\.0_" + kModuleName + "$")))
      << halvix;
}

// The build description is generated at build time; with SOURCE_DATE_EPOCH set, two runs give
// the same bytes, stamped with that instant.
TEST(ModuleBuildDescription, SourceDateEpochFixesTheTimestamp) {
  const std::string dir = ::testing::TempDir();
  std::string outputs[2];
  for (int run = 0; run < 2; ++run) {
    const std::string out = dir + "/module_build_id_" + std::to_string(run) + ".cpp";
    const std::string command = std::string("SOURCE_DATE_EPOCH=86400 '") + ALAC_TEST_CMAKE +
                                "' -DTEMPLATE='" + ALAC_TEST_BUILD_ID_TEMPLATE + "' -DOUTPUT='" +
                                out + "' -DMODULE_NAME=" + kModuleName + " -P '" +
                                ALAC_TEST_BUILD_ID_SCRIPT + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::remove(out.c_str());
    outputs[run].assign(buf, n);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0].find("_Fri_Jan_02_00:00:00_UTC_1970_"), std::string::npos) << outputs[0];
}

}  // namespace
}  // namespace module_host
