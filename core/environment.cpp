// Every environment variable the system honours, read here and nowhere else.
#include "core/environment.h"

#include <cstdlib>
#include <cstring>

#include "core/utf8.h"

namespace kavrin {

// Reads settings from the process environment and turns their text into flags or optional strings.
// The performance and pinning flags are kept in function-local statics, so a change after the
// first call goes unseen. The other readers call getenv again on each call.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool perf_flag_from(const char* value) {
  if (value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0) return false;
  return is_valid_utf8({reinterpret_cast<const uint8_t*>(value), std::strlen(value)});
}

// Compares the whole text: unset, empty, "0" and "01" all give true.
bool pinning_flag_from(const char* value) { return value == nullptr || std::strcmp(value, "1") != 0; }

bool perf_flag() {
  static const bool value = perf_flag_now();
  return value;
}

bool perf_flag_now() { return perf_flag_from(std::getenv("KAVRIN_PERF")); }

bool pinning_flag() {
  static const bool value = pinning_flag_from(std::getenv("KAVRIN_MULTICORE"));
  return value;
}

bool split_workers_flag() {
  const char* v = std::getenv("KAVRIN_SPLIT_WORKERS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// On by default, unlike split_workers_flag: an empty value also leaves it on.
bool adxm_shim_flag() {
  const char* v = std::getenv("KAVRIN_ADXM_MUTEX");
  return v == nullptr || std::strcmp(v, "0") != 0;
}

std::optional<std::string> controller_mappings_file() { return env_value("SDL_GAMECONTROLLERCONFIG_FILE"); }

std::optional<std::string> recomp_jobs_text() { return env_value("KAVRIN_RECOMP_JOBS"); }

}  // namespace kavrin
