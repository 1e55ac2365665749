// File drops, beeps and message boxes.
#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QWindow>

#include <cstring>
#include <map>

#include "platform/win/internal.h"
#include "platform/win/testing.h"

namespace win {
namespace detail {
namespace {

constexpr UINT DRAG_COUNT_16 = 0xFFFF;      // the program's "how many"
constexpr UINT DRAG_COUNT_32 = 0xFFFFFFFF;  // the same, as Win32 spells it

struct Feedback {
  std::map<std::uint32_t, std::vector<std::string>> drops;  // a drop adds, DragFinish removes
  std::uint32_t lastDrop = 0;
  std::vector<HDROP> finishes;               // DragFinish appends
  std::vector<UINT> beeps;                   // MessageBeep appends
  std::vector<testing::BoxRecord> boxes;     // MessageBox appends
  std::function<int(const testing::BoxRecord&)> boxHandler;  // tests set it
};
Feedback& TheFeedback() {
  static Feedback feedback;
  return feedback;
}

QMessageBox::Icon IconOf(UINT type) {
  switch (type & 0xF0u) {
    case 0x10u:
      return QMessageBox::Critical;
    case 0x20u:
      return QMessageBox::Question;
    case 0x30u:
      return QMessageBox::Warning;
    case 0x40u:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

QMessageBox::StandardButtons ButtonsOf(UINT type) {
  switch (type & 0x0Fu) {
    case 1:
      return QMessageBox::Ok | QMessageBox::Cancel;
    case 2:
      return QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
    case 3:
      return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case 4:
      return QMessageBox::Yes | QMessageBox::No;
    case 5:
      return QMessageBox::Retry | QMessageBox::Cancel;
    default:
      return QMessageBox::Ok;
  }
}

int AnswerOf(int button) {
  switch (button) {
    case QMessageBox::Cancel:
      return IDCANCEL;
    case QMessageBox::Abort:
      return 3;
    case QMessageBox::Retry:
      return 4;
    case QMessageBox::Ignore:
      return 5;
    case QMessageBox::Yes:
      return 6;
    case QMessageBox::No:
      return 7;
    default:
      return IDOK;
  }
}

// A box has a title and a close button, nothing to minimise or maximise.
constexpr Qt::WindowFlags BOX_FLAGS = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                      Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

// A box is as wide as its text needs, which may be narrower than its
// title: the window manager would then cut the title ("Soc...rror"). The
// frame's title font is the window manager's; the application's bold font
// with room for the frame's buttons is a fair guess of it.
void KeepTitleWhole(QMessageBox& box) {
  QFont titleFont = box.font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  const int buttonsRoom = 8 * QFontMetrics(titleFont).height();
  const int width = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + buttonsRoom;
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (!grid) return;
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(),
                0, 1, grid->columnCount());
}

// A real box, modal; stacked over its owner without being the owner's Qt
// child, so a disabled owner does not disable it.
int ShowBox(HWND owner, const testing::BoxRecord& record) {
  QString text = ToQString(record.text.c_str());
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QMessageBox box(IconOf(record.type), ToQString(record.caption.c_str()), text,
                  ButtonsOf(record.type));
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowFlags(BOX_FLAGS);
  KeepTitleWhole(box);
  Window* window = TopLevelOf(owner);
  if (QWidget* top = window ? window->widget.data() : nullptr) {
    box.winId();
    top->winId();
    if (box.windowHandle() && top->windowHandle())
      box.windowHandle()->setTransientParent(top->windowHandle());
  }
  FlushLabelTexts();
  return AnswerOf(box.exec());
}

}  // namespace

HDROP NewDrop(std::vector<std::string> dosPaths) {
  Feedback& feedback = TheFeedback();
  auto handle = ++feedback.lastDrop;
  feedback.drops.emplace(handle, std::move(dosPaths));
  return static_cast<HDROP>(handle);
}

void ClearDrops() {
  TheFeedback().drops.clear();
  TheFeedback().finishes.clear();
}

void ClearFeedbackRecords() {
  TheFeedback().beeps.clear();
  TheFeedback().boxes.clear();
}

std::string DosPathOf(const QString& linuxPath) {
  std::string path = linuxPath.toStdString();
  for (char& c : path)
    if (c == '/') c = '\\';
  if (path.empty() || path.front() != '\\') path.insert(path.begin(), '\\');
  return "c:" + path;
}

}  // namespace detail

void DragAcceptFiles(HWND window, BOOL accept) {
  if (QWidget* widget = detail::WidgetOfHandle(window)) widget->setAcceptDrops(accept != FALSE_);
}

UINT DragQueryFile(HDROP drop, UINT index, char* buffer, UINT size) {
  auto& drops = detail::TheFeedback().drops;
  auto found = drops.find(static_cast<std::uint32_t>(drop));
  if (found == drops.end()) return 0;
  const std::vector<std::string>& paths = found->second;
  if (index == detail::DRAG_COUNT_16 || index == detail::DRAG_COUNT_32)
    return static_cast<UINT>(paths.size());
  if (index >= paths.size()) return 0;
  const std::string& path = paths[index];
  if (!buffer) return static_cast<UINT>(path.size());  // the size it needs, less the NUL
  return static_cast<UINT>(detail::CopyOut(QByteArray::fromStdString(path), buffer,
                                           static_cast<int>(std::min<UINT>(size, 0x7FFFFFFF))));
}

void DragFinish(HDROP drop) {
  detail::TheFeedback().finishes.push_back(drop);
  detail::TheFeedback().drops.erase(static_cast<std::uint32_t>(drop));
}

BOOL MessageBeep(UINT type) {
  detail::TheFeedback().beeps.push_back(type);
  if (QApplication::instance()) QApplication::beep();
  return TRUE_;
}

int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  detail::Feedback& feedback = detail::TheFeedback();
  testing::BoxRecord record{text ? text : "", caption ? caption : "", type};
  feedback.boxes.push_back(record);
  if (feedback.boxHandler) return feedback.boxHandler(record);
  if (!SomeoneToAsk()) {
    std::string line = record.caption + ": " + record.text + "\n";
    WriteConsole(ConsoleStream::Error, line.c_str());
    return IDOK;
  }
  return detail::ShowBox(owner, record);
}

namespace testing {

std::vector<UINT>& Beeps() { return detail::TheFeedback().beeps; }
std::vector<HDROP>& DropFinishes() { return detail::TheFeedback().finishes; }
std::vector<BoxRecord>& MessageBoxes() { return detail::TheFeedback().boxes; }
void SetMessageBoxHandler(std::function<int(const BoxRecord&)> handler) {
  detail::TheFeedback().boxHandler = std::move(handler);
}

}  // namespace testing
}  // namespace win
