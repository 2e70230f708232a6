#pragma once
// Command lines run through the host's command interpreter, and the search
// path they run with.

#include <string>

namespace tarn {

// Runs `line` through the command interpreter and waits for it to end.
// Returns its exit status: 0..255 for a normal exit, 128 + the signal number
// when a signal ended it, -1 when no interpreter could be started.
int run_shell_command(const std::string& line);

// Runs `line` as run_shell_command does, for a command line whose
// redirection writes the file `output` in the working directory. That
// directory may be writable by others, and a link or FIFO planted under the
// name must not make root write anywhere else: the interpreter runs with
// noclobber (`sh -C`) in a directory of its own, made inside the working
// directory and closed to everyone else, so its redirection creates a new
// file; that file is then renamed into the working directory, replacing
// whatever entry had the name without following it.
int run_shell_command_writing(const std::string& line, const std::string& output);

// Puts `directory` in front of the PATH that command lines run with. Not
// thread-safe (it changes the environment): call it before any thread starts.
// False when `directory` is empty or the environment cannot be changed.
bool put_first_on_path(const std::string& directory);

// The directory that holds the client's own host-command translators
// ("netsh" and "route"): libexec/ beside the executable. Empty when the
// executable's location is unknown.
std::string host_commands_directory();

// Start-up step of the client: the command lines name `netsh` and `route`,
// which on this host must reach the client's translators and never the
// host's own programs of those names, whatever PATH the client was started
// with (sudo replaces the caller's). Call before any thread starts.
bool put_host_commands_first_on_path();

}  // namespace tarn
