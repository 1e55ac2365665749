// The program's main window and a few file helpers, for tests of the engine
// and the user interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transfer.h"

namespace testapp {

// Once per process: resources, the class, the main window from template 100.
void EnsureMainWindow();
// The log as text, with carriage returns dropped.
std::string LogText();
void ClearLog();

// A fresh directory under /tmp, removed by the process at exit.
std::string TempDir();
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
std::int64_t ModificationTime(const std::string& path);
void SetModificationTime(const std::string& path, std::int64_t seconds);

// Every value ShowNumber wrote into control 103 since the last reset.
std::vector<std::int64_t>& CounterValues();
void WatchCounter();

// Runs one copy of words, which live in *storage for the run (the engine may
// change them); true when it ended by an abort.
bool RunWords(TransferFlags flags, std::vector<std::string> words, std::vector<std::string>* storage,
              std::vector<char*>* pointers);

// Bytes as `od -A n -t x1 -v` prints them: sixteen to a line, each line ended.
std::string OdHex(std::string_view bytes);

}  // namespace testapp
