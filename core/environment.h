// The process environment, read here and nowhere else: every variable the system honours and
// the rule that reads it.
#pragma once

#include <optional>
#include <string>

namespace kavrin {

// The variable's value; none when it is unset.
std::optional<std::string> env_value(const char* name);

// The rules; a null value means the variable is unset.
// KAVRIN_PERF: on when set, valid UTF-8, not empty and not exactly "0".
bool perf_flag_from(const char* value);
// KAVRIN_MULTICORE: CPU pinning unless exactly "1".
bool pinning_flag_from(const char* value);

// KAVRIN_PERF as it is at first use, for the whole process.
bool perf_flag();
// KAVRIN_PERF as it is now (what a backend or an audio device takes when it is made).
bool perf_flag_now();
// KAVRIN_MULTICORE as it is at first use.
bool pinning_flag();
// KAVRIN_SPLIT_WORKERS exactly "1": the guest's worker threads get a CPU of their own.
bool split_workers_flag();
// KAVRIN_ADXM_MUTEX exactly "0" turns the ADX lock shim off.
bool adxm_shim_flag();
// SDL_GAMECONTROLLERCONFIG_FILE: a file of game controller mappings.
std::optional<std::string> controller_mappings_file();
// KAVRIN_RECOMP_JOBS: the recompiler's worker count as written (recomp/compile.h reads it).
std::optional<std::string> recomp_jobs_text();

}  // namespace kavrin
