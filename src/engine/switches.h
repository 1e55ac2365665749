// The switch words of a command-line copy: rcp's (-r -p -d), native names
// (-N), the transport (-S) and scp's (-P -i -J -o -q -B). One table reads them for the start-up
// and for the run, so both agree where the switches end.
#pragma once

#include <string>
#include <vector>

#include "engine/transfer.h"

struct CopySwitches {
  TransferFlags flags;                // -r -p -d -N -S
  bool batch = false;                 // -B: no window and no question
  bool quiet = false;                 // -q: no banner, no progress line
  std::vector<std::string> sshLines;  // -P -i -J -o as ssh_config lines, in their order
};

struct SwitchWords {
  CopySwitches switches;
  int first = 1;      // the first word after the switches
  std::string error;  // the first usage error's text (a log line); empty when the words can run
};

// Reads the switch words after word 0 (the program), starting from defaults
// (the settings' transport and names). After an error the rest of the switch
// words are still read (-B, -q), but nothing else in the result may be used.
SwitchWords ReadSwitchWords(int count, char** words, TransferFlags defaults);
// What the switches start from: the settings' transport and names.
TransferFlags CommandLineDefaults();
