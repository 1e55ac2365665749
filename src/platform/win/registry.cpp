// Handles and the registry of windows; start-up of the layer; the tick count.
#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <QVariant>

#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include <unordered_map>

#include "platform/win/internal.h"
#include "platform/win/testing.h"

namespace win {
namespace detail {
namespace {

constexpr const char* HANDLE_PROPERTY = "tarnHandle";

struct Registry {
  std::unordered_map<std::uint32_t, std::unique_ptr<Window>> windows;  // NewWindow adds, Forget removes
  std::uint32_t lastHandle = 0;  // handles count up and are never reused
};
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The words of the command line (StartPlatform keeps them for the program).
struct Arguments {
  int count = 0;
  char** words = nullptr;
  std::string programName = "tarn";  // the only word Qt sees
  int qtCount = 1;
  char* qtWords[2] = {nullptr, nullptr};
};
Arguments& TheArguments() {
  static Arguments arguments;
  return arguments;
}

QPalette LightGreyPalette() {
  const QColor grey(192, 192, 192);
  QPalette palette(grey, grey);
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::AlternateBase, QColor(224, 224, 224));
  palette.setColor(QPalette::Text, Qt::black);
  palette.setColor(QPalette::WindowText, Qt::black);
  palette.setColor(QPalette::ButtonText, Qt::black);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(128, 128, 128));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(128, 128, 128));
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(128, 128, 128));
  return palette;
}

void DropQtNotes(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(message));
}

// What Qt says while it tries the platforms in turn; shown only when the
// display was reached after all (it is then about that display).
std::vector<std::string>& HeldQtNotes() {
  static std::vector<std::string> notes;
  return notes;
}
void HoldQtNotes(QtMsgType, const QMessageLogContext&, const QString& message) {
  HeldQtNotes().push_back(message.toStdString());
}

}  // namespace

Window* Find(HWND handle) {
  auto& windows = TheRegistry().windows;
  auto found = windows.find(static_cast<std::uint32_t>(handle));
  return found == windows.end() ? nullptr : found->second.get();
}

Window* FindWidget(const QWidget* widget) {
  for (; widget; widget = widget->parentWidget()) {
    QVariant handle = widget->property(HANDLE_PROPERTY);
    if (handle.isValid()) return Find(static_cast<HWND>(handle.toUInt()));
  }
  return nullptr;
}

Window& NewWindow(bool topLevel, QWidget* widget) {
  Registry& registry = TheRegistry();
  auto window = std::make_unique<Window>();
  window->handle = static_cast<HWND>(++registry.lastHandle);
  window->topLevel = topLevel;
  window->widget = widget;
  widget->setProperty(HANDLE_PROPERTY, static_cast<std::uint32_t>(window->handle));
  Window& result = *window;
  registry.windows.emplace(static_cast<std::uint32_t>(window->handle), std::move(window));
  return result;
}

void Forget(HWND handle) {
  Window* window = Find(handle);
  if (!window) return;
  if (window->widget) window->widget->setProperty(HANDLE_PROPERTY, QVariant());
  TheRegistry().windows.erase(static_cast<std::uint32_t>(handle));
}

std::vector<HWND> TopLevels() {
  std::vector<HWND> result;
  for (const auto& [number, window] : TheRegistry().windows)
    if (window->topLevel) result.push_back(window->handle);
  return result;
}

Window* TopLevelOf(HWND handle) {
  Window* window = Find(handle);
  if (window && !window->topLevel) window = Find(window->parent);
  return window;
}

QWidget* WidgetOfHandle(HWND handle) {
  Window* window = Find(handle);
  return window ? window->widget.data() : nullptr;
}

QuietScope::QuietScope(HWND control) : control_(control) {
  if (Window* window = Find(control_)) ++window->quiet;
}
QuietScope::~QuietScope() {
  if (Window* window = Find(control_)) --window->quiet;
}

}  // namespace detail

void StartPlatform(int argc, char** argv) {
  auto& arguments = detail::TheArguments();
  arguments.count = argc;
  arguments.words = argv;
  if (QApplication::instance()) return;
  detail::KeepTrustedEnvironment();
  if (NoDisplayNamed() || NobodyAsked()) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    detail::NoteNoDisplay();
    // Qt's own notes about the missing display are not the user's business;
    // the program says what it does on the terminal itself.
    qInstallMessageHandler(detail::DropQtNotes);
  }
  const std::string platforms = detail::PlatformsToTry();
  if (!platforms.empty()) {
    qputenv("QT_QPA_PLATFORM", platforms.c_str());
    qInstallMessageHandler(detail::HoldQtNotes);
  }
  if (argc > 0 && argv && argv[0]) arguments.programName = argv[0];
  arguments.qtWords[0] = arguments.programName.data();
  auto* application = new QApplication(arguments.qtCount, arguments.qtWords);
  if (!platforms.empty()) {
    // The user's environment again, for the programs Tarn starts.
    qunsetenv("QT_QPA_PLATFORM");
    if (QGuiApplication::platformName() == "offscreen") {
      detail::NoteDisplayUnreached();
      qInstallMessageHandler(detail::DropQtNotes);
    } else {
      qInstallMessageHandler(nullptr);
      for (const std::string& note : detail::HeldQtNotes()) std::fprintf(stderr, "%s\n", note.c_str());
    }
    detail::HeldQtNotes().clear();
  }
  application->setQuitOnLastWindowClosed(false);  // the program ends itself, on WM_QUIT
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setPalette(detail::LightGreyPalette());
  QApplication::setFont(QFont("Arial", 9));
}

int ArgCount() { return detail::TheArguments().count; }
char** ArgWords() { return detail::TheArguments().words; }
HINSTANCE CurrentInstance() { return HINSTANCE{1}; }

BOOL IsWindow(HWND window) { return detail::Find(window) != nullptr; }

// Windows' tick moves in steps of 10 to 16 ms; the coarse clock's steps of a
// few ms are as good, and it is read from memory: the counter asks for it
// every second block of a send.
DWORD GetTickCount() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<DWORD>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                            static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u);
}

namespace testing {

// A test looks at widgets as a user would see them once Qt has run.
QWidget* WidgetOf(HWND window) {
  detail::FlushLabelTexts();
  return detail::WidgetOfHandle(window);
}

HWND HandleOf(const QWidget* widget) {
  detail::Window* window = detail::FindWidget(widget);
  return window ? window->handle : NULL_HWND;
}

}  // namespace testing
}  // namespace win
