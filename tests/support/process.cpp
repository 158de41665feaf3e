/*
 * Runs a command line with its standard output and error captured through two pipes, optionally
 * inside a job object so the wait covers every process the child starts. run starts the child,
 * suspended when a job is used so that it joins the job before running any code. It closes this
 * process's write ends, drains standard error on a second thread while standard output is drained
 * on this one, and then waits for the child. With a job, it also waits until the job reports no
 * active process. quoted and ScopedEnvironment are separate helpers for building command lines and
 * for the environment that children inherit.
 */
#include "support/process.h"

#include <windows.h>

#include <stdexcept>
#include <thread>

#include "support/start_process.h"

namespace ulvane::test {
namespace {

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    // Only the write end reaches the child; the read end stays this process's own.
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  }
  ~Pipe() {
    if (read) CloseHandle(read);
    if (write) CloseHandle(write);
  }
  // Nulled so the destructor does not close the handle a second time.
  void close_write() {
    CloseHandle(write);
    write = nullptr;
  }
};

// Reads until ReadFile fails or returns no bytes, which for a pipe happens once every write end is
// closed, so the text is all the child wrote.
std::string drain(HANDLE handle) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

// A job that every process started in it, and their own, belong to; it tells when
// none of them runs any more.
class Job {
public:
  Job() : job_(CreateJobObjectA(nullptr, nullptr)) {
    if (!job_) throw std::runtime_error("CreateJobObject failed");
    // A completion port associated with the job receives the job's messages, including the one
    // sent when its last process ends.
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{job_, port_};
    if (!port_ || !SetInformationJobObject(job_, JobObjectAssociateCompletionPortInformation, &association,
                                           sizeof association))
      throw std::runtime_error("cannot watch a job (error " + std::to_string(GetLastError()) + ")");
  }
  ~Job() {
    if (port_) CloseHandle(port_);
    CloseHandle(job_);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  void add(HANDLE process) {
    if (!AssignProcessToJobObject(job_, process))
      throw std::runtime_error("AssignProcessToJobObject failed (error " + std::to_string(GetLastError()) + ")");
  }
  void wait_until_empty() {
    DWORD message = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* detail = nullptr;
    // Other job messages, such as a process starting or exiting, are skipped; only the count
    // reaching zero ends the wait.
    while (GetQueuedCompletionStatus(port_, &message, &key, &detail, INFINITE))
      if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return;
    throw std::runtime_error("GetQueuedCompletionStatus failed (error " + std::to_string(GetLastError()) + ")");
  }

private:
  HANDLE job_;
  HANDLE port_ = nullptr;
};

ProcessResult run(const std::string& command_line, const std::string& directory, Job* job) {
  Pipe out;
  Pipe err;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out.write;
  startup.hStdError = err.write;
  PROCESS_INFORMATION process{};
  std::string line = command_line;
  // Suspended when a job is used, so the child is in the job before it can start anything;
  // processes it starts then belong to the job too.
  if (!start_process(line, true, job ? CREATE_SUSPENDED : 0, directory.empty() ? nullptr : directory.c_str(),
                     startup, process))
    throw std::runtime_error("cannot start (error " + std::to_string(GetLastError()) + "): " + command_line);
  if (job) {
    try {
      job->add(process.hProcess);
    } catch (...) {
      TerminateProcess(process.hProcess, 1);
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      throw;
    }
    ResumeThread(process.hThread);
  }
  // The child holds its own inherited copies. If these stayed open, drain would never see the pipe
  // end and would wait forever.
  out.close_write();
  err.close_write();

  ProcessResult result;
  // Standard error is read at the same time as standard output: read one after the other, a child
  // that fills the error pipe would block while this thread waited on output.
  std::thread err_reader([&] { result.err = drain(err.read); });
  result.out = drain(out.read);
  err_reader.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &result.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The direct child has ended, but processes it started may still run.
  if (job) job->wait_until_empty();
  return result;
}

}  // namespace

ProcessResult run_process(const std::string& command_line, const std::string& directory) {
  return run(command_line, directory, nullptr);
}

ProcessResult run_process_tree(const std::string& command_line) {
  Job job;
  return run(command_line, "", &job);
}

std::string quoted(const std::string& text) {
  std::string result(1, '"');
  return result.append(text).append(1, '"');
}

// The first call returns the size needed including the terminator, and the second returns the
// length without it. Example: for "abc", 4 then 3. When the variable is unset, old_ stays empty,
// so the destructor removes it.
ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size > 0) {
    std::string old(size, '\0');
    old.resize(GetEnvironmentVariableA(name, old.data(), size));
    old_ = old;
  }
  SetEnvironmentVariableA(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
  SetEnvironmentVariableA(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

}  // namespace ulvane::test
