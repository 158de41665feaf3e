#include "support/unix_link.h"

#include <windows.h>

namespace ulvane::test {
namespace {

// As Wine's ntdll and kernel32 export them: the first is stdcall (a 32-bit caller that
// took it for cdecl would find its stack moved by the arguments' size), the second cdecl.
using Spawn = LONG(WINAPI*)(char* const*, int);
using UnixName = char*(CDECL*)(const wchar_t*);

Spawn unix_spawn() {
  return reinterpret_cast<Spawn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "__wine_unix_spawnvp")));
}

// The Unix path Wine maps a Windows path to; empty when it does not say.
std::string unix_path(const std::string& windows) {
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return std::string();
  const std::wstring wide(windows.begin(), windows.end());
  char* name = unix_name(wide.c_str());
  std::string text = name ? name : "";
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

bool run(const char* program, const char* option, std::string first, std::string second = "") {
  const Spawn spawn = unix_spawn();
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(option), first.data(),
                  second.empty() ? nullptr : second.data(), nullptr};
  return spawn && spawn(argv, 1) == 0;
}

}  // namespace

UnixLink::UnixLink(const std::string& target, const std::string& link) : unix_link_(unix_path(link)) {
  const std::string unix_target = unix_path(target);
  made_ = !unix_link_.empty() && !unix_target.empty() && run("/bin/ln", "-s", unix_target, unix_link_);
}

UnixLink::~UnixLink() {
  if (made_) run("/bin/rm", "-f", unix_link_);
}

bool give_to_another_account(const std::string& path) {
  const std::string unix_file = unix_path(path);
  return !unix_file.empty() && run("/bin/chown", "4321", unix_file);
}

}  // namespace ulvane::test
