// Paths of built guest programs and small file helpers for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrin::test {

// Path of a guest program built from tests/guest (e.g. "hello" -> .../hello.exe).
std::string guest_exe(const std::string& name);

// Whole file, or an empty vector when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A fresh directory under the build tree for one test's files.
std::string scratch_dir(const std::string& name);

// Runs a shell command and returns its standard output; `status` gets its exit status.
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace kavrin::test
