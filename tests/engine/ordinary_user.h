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
// With Ids::RealToo the real ids change as well, so the program takes the
// thread for that user (getuid); the saved ids stay root's, to come back.
class OrdinaryUserThread {
 public:
  enum class Ids { EffectiveOnly, RealToo };
  explicit OrdinaryUserThread(uid_t user, Ids ids = Ids::EffectiveOnly, gid_t group = 0)
      : real_(ids == Ids::RealToo ? 0 : -1) {
    long realUser = ids == Ids::RealToo ? static_cast<long>(user) : -1;
    long realGroup = ids == Ids::RealToo ? static_cast<long>(group ? group : user) : -1;
    const int groupCount = getgroups(0, nullptr);
    groups_.resize(groupCount > 0 ? static_cast<std::size_t>(groupCount) : 0);
    ok_ = getgroups(static_cast<int>(groups_.size()), groups_.data()) >= 0 &&
          syscall(SYS_setgroups, 0, nullptr) == 0 &&
          syscall(SYS_setresgid, realGroup, group ? group : user, -1) == 0 &&
          syscall(SYS_setresuid, realUser, user, -1) == 0;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    ok_ = ok_ && syscall(SYS_capget, &header, caps) == 0;
    caps[0].effective = 1u << CAP_NET_BIND_SERVICE;
    caps[1].effective = 0;
    ok_ = ok_ && syscall(SYS_capset, &header, caps) == 0;
  }
  ~OrdinaryUserThread() {
    syscall(SYS_setresuid, real_, 0, -1);  // root again: the effective rights come back
    syscall(SYS_setresgid, real_, 0, -1);
    syscall(SYS_setgroups, groups_.size(), groups_.data());
  }
  OrdinaryUserThread(const OrdinaryUserThread&) = delete;
  OrdinaryUserThread& operator=(const OrdinaryUserThread&) = delete;
  bool ok() const { return ok_; }

 private:
  long real_;  // what the real ids go back to: root's, or -1 for unchanged
  std::vector<gid_t> groups_;
  bool ok_ = false;
};
