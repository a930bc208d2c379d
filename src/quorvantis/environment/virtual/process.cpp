// Simulated background processes of the in-memory provider: records that nothing runs. They start
// running, move only to killed, never produce output, and stay for the provider's life.
#include <fmt/format.h>

#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/shell.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace quorvantis::environment {

EnvironmentResult<ShellProcessSnapshot> VirtualEnvironmentProvider::insert_virtual_process(
    std::string command, base::JsonObject metadata) const {
  auto table = lock_or_poisoned(*processes);
  if (!table) return fail(std::move(table.error()));
  // Records are never removed, so the count plus one is free; the loop only guards a table filled
  // some other way.
  std::size_t number = (*table)->size() + 1;
  std::string process_id = fmt::format("process_{}", number);
  while ((*table)->contains(process_id)) process_id = fmt::format("process_{}", ++number);
  ShellProcessSnapshot record;
  record.process_id = process_id;
  record.command = std::move(command);
  record.status = ShellProcessStatus::running;
  record.metadata = std::move(metadata);
  (**table)[std::move(process_id)] = record;
  return record;
}

EnvironmentResult<ShellProcessSnapshot> VirtualEnvironmentProvider::start_process_now(const ShellCommand& command) const {
  if (auto gate = policy_.shell.gate_shell(command.command); !gate) return fail(std::move(gate.error()));
  if (auto ok = path::refuse_nul_byte(command.cwd.value_or("")); !ok) return fail(std::move(ok.error()));
  return insert_virtual_process(command.command, shell::shell_process_metadata(command));
}

EnvironmentResult<ShellProcessSnapshot> VirtualEnvironmentProvider::start_program_now(
    const ProgramCommand& command) const {
  if (auto gate = policy_.shell.gate_program(command); !gate) return fail(std::move(gate.error()));
  if (auto ok = path::refuse_nul_byte(command.cwd.value_or("")); !ok) return fail(std::move(ok.error()));
  return insert_virtual_process(command.display_command(), shell::program_process_metadata(command));
}

namespace {

// Changes the record under one holding of the mutex and answers a copy of it.
template <class Change>
EnvironmentResult<ShellProcessSnapshot> update_process(
    base::PoisonableMutex<std::map<std::string, ShellProcessSnapshot>>& cell, std::string_view process_id,
    Change change) {
  auto table = lock_or_poisoned(cell);
  if (!table) return fail(std::move(table.error()));
  const auto it = (*table)->find(std::string(process_id));
  if (it == (*table)->end()) return fail(EnvironmentError::not_found(std::string(process_id)));
  change(it->second);
  return it->second;
}

}  // namespace

EnvironmentResult<ShellProcessSnapshot> VirtualEnvironmentProvider::wait_process_now(std::string_view process_id) const {
  return update_process(*processes, process_id, [](ShellProcessSnapshot&) {});
}

EnvironmentResult<std::vector<ShellProcessSnapshot>> VirtualEnvironmentProvider::list_processes_now() const {
  auto table = lock_or_poisoned(*processes);
  if (!table) return fail(std::move(table.error()));
  std::vector<ShellProcessSnapshot> out;
  out.reserve((*table)->size());
  for (const auto& entry : **table) out.push_back(entry.second);
  return out;
}

EnvironmentResult<ShellProcessSnapshot> VirtualEnvironmentProvider::input_process_now(std::string_view process_id,
                                                                                      std::string text,
                                                                                      bool close_stdin) const {
  return update_process(*processes, process_id, [&](ShellProcessSnapshot& record) {
    record.metadata["last_input"] = std::move(text);
    record.metadata["close_stdin"] = close_stdin;
  });
}

EnvironmentResult<ShellProcessSnapshot> VirtualEnvironmentProvider::signal_process_now(std::string_view process_id,
                                                                                       std::int32_t signal) const {
  return update_process(*processes, process_id,
                        [&](ShellProcessSnapshot& record) { record.metadata["last_signal"] = signal; });
}

EnvironmentResult<ShellProcessSnapshot> VirtualEnvironmentProvider::kill_process_now(std::string_view process_id) const {
  return update_process(*processes, process_id,
                        [](ShellProcessSnapshot& record) { record.status = ShellProcessStatus::killed; });
}

// The asynchronous operations complete at once.
EnvironmentTask<ShellProcessSnapshot> VirtualEnvironmentProvider::start_process(ShellCommand command) {
  co_return start_process_now(command);
}
EnvironmentTask<ShellProcessSnapshot> VirtualEnvironmentProvider::start_program(ProgramCommand command) {
  co_return start_program_now(command);
}
EnvironmentTask<ShellProcessSnapshot> VirtualEnvironmentProvider::wait_process(std::string process_id, std::uint64_t) {
  co_return wait_process_now(process_id);
}
EnvironmentTask<std::vector<ShellProcessSnapshot>> VirtualEnvironmentProvider::list_processes() {
  co_return list_processes_now();
}
EnvironmentTask<ShellProcessSnapshot> VirtualEnvironmentProvider::input_process(std::string process_id,
                                                                                std::string text, bool close_stdin) {
  co_return input_process_now(process_id, std::move(text), close_stdin);
}
EnvironmentTask<ShellProcessSnapshot> VirtualEnvironmentProvider::signal_process(std::string process_id,
                                                                                 std::int32_t signal) {
  co_return signal_process_now(process_id, signal);
}
EnvironmentTask<ShellProcessSnapshot> VirtualEnvironmentProvider::kill_process(std::string process_id) {
  co_return kill_process_now(process_id);
}

}  // namespace quorvantis::environment
