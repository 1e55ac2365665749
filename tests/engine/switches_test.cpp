// The switch words of a command-line copy: where they end, what each sets,
// and the usage errors, for rcp's switches and scp's alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/switches.h"
#include "net/transport.h"

namespace {

// Keeps the words beside the result, so the characters handed to ReadSwitchWords live as long as
// what it returned. Moving a Read leaves those characters in place, even short strings stored
// inline, because the vector hands over its whole buffer.
struct Read {
  SwitchWords result;
  std::vector<std::string> words;
};

// Lays the words out as main would receive them, with a program name at index 0, so the first word
// of a row has index 1.
Read ReadWords(std::vector<std::string> words, Transport transport) {
  Read read;
  read.words = std::move(words);
  read.words.insert(read.words.begin(), "tarn");
  std::vector<char*> pointers;
  // The pointers are taken only after the insert above, which shifts or reallocates the strings
  // and would leave earlier pointers wrong. No null pointer ends the list, so the count passed
  // below is the only bound.
  for (auto& word : read.words) pointers.push_back(word.data());
  // The row's transport goes in as the default, which an -S among the words can still replace.
  TransferFlags defaults;
  defaults.transport = transport;
  read.result = ReadSwitchWords(static_cast<int>(pointers.size()), pointers.data(), defaults);
  return read;
}

constexpr Transport SSH = Transport::Ssh;
constexpr Transport RSH = Transport::Rsh;

TEST(SwitchWords, WhatEachSets) {
  struct Case {
    std::vector<std::string> words;
    Transport configured;
    // The transport part brings its own leading space, so a row that sets no letters reads " rsh",
    // not "rsh".
    std::string flags;  // r p d, N, B q, then the transport
    // Each line is the option, one space and the value: "Port=2" becomes "Port 2", and the blanks
    // around and inside " Ciphers  aes128-ctr " shrink to a single one.
    std::vector<std::string> sshLines;
    // Counts the program name: for "-", "-d", "f" the indexes are 1, 2 and 3, so the answer is 3.
    // The lone "-" is passed over as a switch word without letters.
    int first;  // the first source's word
  } cases[] = {
      {{"-rp", "f", "h:d"}, RSH, "rp rsh", {}, 2},
      {{"-", "-d", "f", "h:d"}, RSH, "d rsh", {}, 3},
      {{"f", "-r", "h:d"}, RSH, " rsh", {}, 1},
      {{"-S", "ssh", "f", "h:"}, RSH, " ssh", {}, 3},
      {{"-Sssh", "-r", "f", "h:"}, RSH, "r ssh", {}, 3},
      {{"-S", "rsh", "f", "h:"}, SSH, " rsh", {}, 3},
      {{"-qB", "f", "h:"}, RSH, "Bq rsh", {}, 2},
      {{"-N", "f", "h:"}, RSH, "N rsh", {}, 2},
      {{"-P", "2222", "f", "h:"}, SSH, " ssh", {"Port 2222"}, 3},
      {{"-P2222", "f", "h:"}, SSH, " ssh", {"Port 2222"}, 2},
      // A value switch takes the rest of its word: -rP22 is -r and port 22.
      {{"-rP22", "f", "h:"}, SSH, "r ssh", {"Port 22"}, 2},
      {{"-i", "/k/id one", "-i~/k2", "f", "h:"}, SSH, " ssh", {"IdentityFile /k/id one", "IdentityFile ~/k2"}, 4},
      {{"-J", "a,u@b:23", "f", "h:"}, SSH, " ssh", {"ProxyJump a,u@b:23"}, 3},
      {{"-o", "Port=2", "-oUser = ann", "-o", " Ciphers  aes128-ctr ", "f", "h:"}, SSH, " ssh",
       {"Port 2", "User ann", "Ciphers aes128-ctr"}, 6},
      {{"-o", "ProxyCommand=nc %h %p", "f", "h:"}, SSH, " ssh", {"ProxyCommand nc %h %p"}, 3},
      // The order of the command line is kept: the first value wins later.
      {{"-P", "1", "-o", "Port=2", "-S", "ssh", "f", "h:"}, RSH, " ssh", {"Port 1", "Port 2"}, 7},
      // A value that looks like a switch is a value.
      {{"-i", "-r", "f", "h:"}, SSH, " ssh", {"IdentityFile -r"}, 3},
  };
  for (const Case& row : cases) {
    Read read = ReadWords(row.words, row.configured);
    std::string all;
    // The bar after each word keeps empty words and trailing blanks visible in a failure message.
    for (const auto& word : row.words) all += word + "|";
    SCOPED_TRACE(all);
    const SwitchWords& r = read.result;
    // A row with an unexpected error ends the whole test here, before its other fields are
    // compared.
    ASSERT_EQ(r.error, "");
    const TransferFlags& f = r.switches.flags;
    // The first operand must be a std::string, since two plain character pointers cannot be added.
    // The order of the terms fixes the order of letters in the table.
    std::string flags = std::string(f.recursive ? "r" : "") + (f.preserve ? "p" : "") + (f.targetMustBeDir ? "d" : "") +
                        (f.nativeNames ? "N" : "") + (r.switches.batch ? "B" : "") + (r.switches.quiet ? "q" : "") +
                        (f.transport == Transport::Ssh ? " ssh" : " rsh");
    EXPECT_EQ(flags, row.flags);
    EXPECT_EQ(r.switches.sshLines, row.sshLines);
    EXPECT_EQ(r.first, row.first);
  }
}

TEST(SwitchWords, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    // Only the starting transport: the row "-J", "j", "-S", "rsh" begins with ssh and is still
    // refused, so the check has to use the transport left after all switches are read.
    Transport configured;
    // The full text with its line end, or empty where the words are accepted. An empty word after
    // -P is a value and gives "Bad port ()", while no word at all gives "needs a value"; -S alone
    // is instead reported as an empty transport name.
    std::string error;
  } cases[] = {
      {{"-rx", "f", "h:"}, RSH, "Unknown command line option (x)\r\n"},
      {{"--help", "f", "h:"}, RSH, "Unknown command line option (-)\r\n"},
      {{"-S", "ftp", "f", "h:"}, RSH, "Unknown transport (ftp): -S takes " + TransportNames() + "\r\n"},
      {{"-S"}, RSH, "Unknown transport (): -S takes " + TransportNames() + "\r\n"},
      {{"f", "h:", "-P"}, SSH, ""},  // after the sources a word is a source
      {{"-P"}, SSH, "Option -P needs a value\r\n"},
      {{"-r", "-i"}, SSH, "Option -i needs a value\r\n"},
      {{"-J"}, SSH, "Option -J needs a value\r\n"},
      {{"-o"}, SSH, "Option -o needs a value\r\n"},
      {{"-Pr", "f", "h:"}, SSH, "Bad port (r): -P takes a number from 1 to 65535\r\n"},
      {{"-P", "0", "f", "h:"}, SSH, "Bad port (0): -P takes a number from 1 to 65535\r\n"},
      {{"-P", "65536", "f", "h:"}, SSH, "Bad port (65536): -P takes a number from 1 to 65535\r\n"},
      {{"-P", "22 ", "f", "h:"}, SSH, "Bad port (22 ): -P takes a number from 1 to 65535\r\n"},
      {{"-P", "", "f", "h:"}, SSH, "Bad port (): -P takes a number from 1 to 65535\r\n"},
      {{"-o", "Port", "f", "h:"}, SSH, "Bad ssh option (Port): -o takes Option=value\r\n"},
      {{"-o", "=22", "f", "h:"}, SSH, "Bad ssh option (=22): -o takes Option=value\r\n"},
      {{"-o", "Port=", "f", "h:"}, SSH, "Bad ssh option (Port=): -o takes Option=value\r\n"},
      {{"-o", "User=a\nPort 1", "f", "h:"}, SSH, "Bad ssh option (User=a\nPort 1): -o takes Option=value\r\n"},
      // scp's switches need scp's transport; -S may come after them.
      {{"-P", "22", "f", "h:"}, RSH, "Option -P needs the ssh transport (-S ssh)\r\n"},
      {{"-i", "k", "-o", "A=b", "f", "h:"}, RSH, "Option -i needs the ssh transport (-S ssh)\r\n"},
      {{"-J", "j", "-S", "rsh", "f", "h:"}, SSH, "Option -J needs the ssh transport (-S ssh)\r\n"},
      {{"-qB", "f", "h:"}, RSH, ""},
  };
  for (const Case& row : cases) {
    std::string all;
    for (const auto& word : row.words) all += word + "|";
    SCOPED_TRACE(all);
    // Only the error is compared, and a mismatch lets the remaining rows run.
    EXPECT_EQ(ReadWords(row.words, row.configured).result.error, row.error);
  }
}

}  // namespace
