// What the fuzz targets share: the offscreen program, a remote at the other
// end of a socket pair, a fresh target directory with something outside it,
// and the checks that hold for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fuzz {

// Reports a broken invariant with the input's escaped bytes and aborts, so
// libFuzzer keeps the input as a finding.
[[noreturn]] void Fail(const std::string& what, std::string_view input);
std::string Escape(std::string_view bytes);

// False for an invariant whose behaviour the program does not have yet (the
// list in harness.cpp, each with what is missing); said once on stderr.
bool Checked(std::string_view invariant);

// Once per process: the window layer offscreen, the main window, settings in
// a private directory, boxes answered with OK, the log not laid out.
void StartProgram(int* argc, char*** argv);
// A run of the engine starts from this state.
void ResetTransfer();
// Before each input: what the message loop would have done meanwhile.
void BetweenInputs();

// The remote: one end of a socket pair that writes input and then closes its
// sending side, reading everything the engine sends until the engine closes.
// The engine's end is adopted as transfer.remoteSocket.
class Remote {
 public:
  explicit Remote(std::string_view input);
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  // Closes the engine's end if the engine has not, then waits for the rest.
  std::string answers();

 private:
  void serve();
  int fd_ = -1;
  std::string input_;
  std::string answers_;
  std::thread thread_;
  bool joined_ = false;
};

// One reply as the reply reader takes it from the remote's bytes at *pos:
// 0x00 is ok; 0x01 a warning, 0x02 fatal, any other byte a fatal text that
// begins with itself. The text runs through its LF or 511 bytes; a cut
// warning has the rest of its line dropped. The echo sent back is the text
// up to a NUL (a C string ends there), and always ends its line. Lost when
// the bytes end first (no echo then).
struct Reply {
  enum Kind { Ok, Warning, Fatal, Lost } kind = Lost;
  std::string echo;
};
Reply NextReply(std::string_view in, size_t* pos);

// The error records and ok bytes the engine sent, split into its answers;
// empty when all are well formed, else what is wrong.
std::string CheckAnswers(std::string_view answers);

// A directory base with base/outside.txt and base/in/t, the target, holding
// t/old.txt; nothing but t may change.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  void reset();  // a fresh t with its old file
  std::string target() const { return base_ + "/in/t"; }
  std::string oldFile() const { return target() + "/old.txt"; }
  static constexpr std::string_view OLD_CONTENT = "old contents\n";
  // Empty when nothing outside t changed, else what did.
  std::string checkOutside() const;

 private:
  std::string base_;
};

std::string ReadWholeFile(const std::string& path, bool* exists);

}  // namespace fuzz
