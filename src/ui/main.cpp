// The executable's entry point: the window layer first, then the program.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/switches.h"
#include "platform/win/win.h"
#include "ui/ui.h"

namespace {

// Adjacent literals join into one array, so a line left without its \n would run into the next
// one. fputs adds no line end either, which is why the last line carries its own.
constexpr char USAGE[] =
    "Usage: tarn [-S rsh|ssh|sftp] [-r] [-p] [-d] [-N] [-q] [-B] source... target\n"
    "       tarn -S ssh|sftp [-P port] [-i identity] [-J jump] [-o option=value] ... source... target\n"
    "       tarn             open the window\n"
    "       tarn --help | --version\n"
    "\n"
    "Copies files and directory trees to and from a host's rsh service with\n"
    "the rcp protocol. The last word is the target, the words before it are\n"
    "sources; a remote word is [user@]host:path, any other word is local.\n"
    "\n"
    "  -S  the transport: rsh (the default, or tarn.ini's transport=), ssh\n"
    "      (OpenSSH's scp over ssh with ~/.ssh's config, keys and known_hosts)\n"
    "      or sftp (the server's SFTP on the same kind of ssh session)\n"
    "  -r  copy directories with everything in them\n"
    "  -p  preserve modification and access times\n"
    "  -d  the target must be an existing directory\n"
    "  -N  keep names as they are (case, length, any byte), for this copy,\n"
    "      instead of DOS 8.3 names; tarn.ini's names=native makes it the default\n"
    "  -q  quiet: no banner and no progress line\n"
    "  -B  batch: no window and no question, whatever DISPLAY says; a failed\n"
    "      copy ends with its exit status\n"
    "\n"
    "With ssh or sftp, as scp takes them (before ~/.ssh/config; the first value wins):\n"
    "  -P  the port of the ssh server\n"
    "  -i  a private key file, tried first (may be given more than once)\n"
    "  -J  jump hosts (ProxyJump): [user@]host[:port], comma-separated\n"
    "  -o  an ssh_config option as Option=value: Port, User, HostName,\n"
    "      IdentityFile, IdentitiesOnly, ProxyCommand, ProxyJump,\n"
    "      ConnectTimeout, ServerAliveInterval, ServerAliveCountMax,\n"
    "      StrictHostKeyChecking, HashKnownHosts, UserKnownHostsFile,\n"
    "      GlobalKnownHostsFile, Ciphers, MACs, KexAlgorithms,\n"
    "      HostKeyAlgorithms, Compression, BatchMode;\n"
    "      any other fails the copy before connecting\n"
    "\n"
    "Without a display (neither DISPLAY nor WAYLAND_DISPLAY set, or the one named\n"
    "does not answer) a copy runs on the terminal: the log goes to standard\n"
    "output, errors to standard error.\n"
    "On a terminal a copy shows a progress line per file, as scp does.\n"
    "\n"
    "Exit status of a copy:\n"
    "  0  every file went through (or no copy was given and the window was closed)\n"
    "  1  a failure: an error of either side, a source left out, no connection\n"
    "  2  the words could not be run: an unknown or bad switch, too few arguments\n"
    "  3  the copy was aborted: Abort, or the window closed while it ran\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/tarn/tarn.ini (by default ~/.config/tarn/tarn.ini).\n"
    "The manual: man tarn, or the Help button (F1) in the window.\n";

// TARN_VERSION has to be a macro that expands to a string literal, because it is joined with its
// neighbours at compile time; a bare number there would not compile.
constexpr char VERSION[] = "tarn " TARN_VERSION "\n";

// --help or --version among the leading switch words; any other word there
// is a switch as the rcp command line has it.
const char* InformationAsked(int argc, char** argv) {
  // The scan ends at the first word without a leading dash, an empty word included, since its
  // first character is the terminator. `tarn -r --help` returns the usage text, while `tarn a
  // --help` stops at `a` and returns null.
  for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return USAGE;
    if (std::strcmp(argv[i], "--version") == 0) return VERSION;
  }
  return nullptr;
}

// Only its emptiness matters (ParseCommandLine reads the words themselves),
// and an empty word is a word: as on the original command line, `tarn ""`
// runs a copy, with too few arguments.
std::string CommandLineText(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    // An empty word becomes two quote characters, so each word adds at least one character and the
    // text is empty only when there are no words. Words with blanks are not quoted, so the text
    // cannot be split back into the original words.
    text += argv[i][0] ? argv[i] : "\"\"";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before the platform is started, so the text prints without a display and no copy or
  // window follows.
  if (const char* text = InformationAsked(argc, argv)) {
    std::fputs(text, stdout);
    // Output may still sit in stdio's buffer, so a full disk may show only at the flush; its
    // result therefore decides the exit status.
    return std::fflush(stdout) == 0 ? 0 : EXIT_FAILED;
  }
  // Batch: no window and no question, whatever DISPLAY says; decided before
  // the platform chooses where Qt draws.
  if (ReadSwitchWords(argc, argv, TransferFlags{}).switches.batch) win::AskNobody();
  win::StartPlatform(argc, argv);
  win::CloseOnTerminationSignals();
  std::string commandLine = CommandLineText(argc, argv);
  // A bare `tarn` can only open the window, so it ends here when there is nobody to ask. With
  // words the program goes on, as a copy can run on the terminal.
  if (commandLine.empty() && !win::SomeoneToAsk()) {
    // A non-null name selects the message about a display that was not reached; null selects the
    // one about DISPLAY.
    if (const char* display = win::UnreachedDisplay())
      std::fprintf(stderr, "tarn: cannot reach the display (%s) for the window, and no copy given: "
                   "see tarn --help\n", display);
    else
      std::fputs("tarn: no display for the window (DISPLAY is not set), and no copy given: "
                 "see tarn --help\n", stderr);
    return EXIT_FAILED;
  }
  // data() gives a writable, null-terminated buffer owned by the local string, which lives until
  // WINMAIN returns. That return value becomes the exit status of the process.
  return WINMAIN(win::CurrentInstance(), win::HINSTANCE{}, commandLine.data(), win::SW_SHOWNORMAL);
}
