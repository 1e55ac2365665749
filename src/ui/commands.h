// The main window's commands, shared between its procedure and the files
// that carry them out.
#pragma once

#include <string>

#include "platform/win/win.h"

// Send, Receive and a drop of files: each builds the run's argument list,
// runs the engine and puts the window back afterwards.
void SendSelectedFiles(win::HWND window);
void ReceiveIntoCurrentPath(win::HWND window);
void SendDroppedFiles(win::HWND window, win::HDROP drop);

// Help and F1: the manual page in a window of its own.
void ShowManual();

// The file list's own commands.
void ChooseDrive(win::HWND window);
void EnterListedDirectory(win::HWND window);

// What an entry of the file list names.
struct ListedEntry {
  std::string name;  // as in the directory
  bool directory = false;
};
ListedEntry ListedName(const std::string& text);
// The text of a list box item; empty for an index it does not have.
std::string ListItemText(win::HWND list, int index);

// A transfer runs, from the window or from the command line.
bool TransferRunning();

// What a run from the window changes, put back: by the commands after a run
// and by the recovery after an abort.
void DropArgList();
void EnableMainControls(win::HWND window, win::BOOL enable);
void FinishHeldDrop();

// Drops clicks on the button still queued after a run: a click on Abort that
// came too late to end the run must not start the next one.
void DiscardQueuedClicks(win::HWND button);
