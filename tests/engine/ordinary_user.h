// The test's own thread as an ordinary user, for tests where root's
// override would hide a permission fault.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <grp.h>
#include <unistd.h>

#include <vector>

// The test's own thread as an ordinary user (the peer's threads stay root):
// the raw calls change one thread only, where glibc's would change them all.
// It keeps the right to the reserved ports that rcmd needs, nothing else.
class OrdinaryUserThread {
 public:
  explicit OrdinaryUserThread(uid_t user) {
    groups_.resize(static_cast<std::size_t>(getgroups(0, nullptr)));
    getgroups(static_cast<int>(groups_.size()), groups_.data());
    ok_ = syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, -1, user, -1) == 0 &&
          syscall(SYS_setresuid, -1, user, -1) == 0;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    ok_ = ok_ && syscall(SYS_capget, &header, caps) == 0;
    caps[0].effective = 1u << CAP_NET_BIND_SERVICE;
    caps[1].effective = 0;
    ok_ = ok_ && syscall(SYS_capset, &header, caps) == 0;
  }
  ~OrdinaryUserThread() {
    syscall(SYS_setresuid, -1, 0, -1);  // root again: the effective rights come back
    syscall(SYS_setresgid, -1, 0, -1);
    syscall(SYS_setgroups, groups_.size(), groups_.data());
  }
  OrdinaryUserThread(const OrdinaryUserThread&) = delete;
  OrdinaryUserThread& operator=(const OrdinaryUserThread&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> groups_;
  bool ok_ = false;
};
