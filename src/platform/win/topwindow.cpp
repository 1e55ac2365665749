// The widget of a top-level window. What Qt tells it (the close box, Escape,
// Enter, a file drop) only becomes a queued message; program code never runs
// here. A file drop on one of its controls is a drop on the window.
#include <QAbstractScrollArea>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QShortcut>
#include <QUrl>

#include "platform/win/internal.h"

namespace win::detail {
namespace {

HWND ButtonNumbered(const Window& window, int id) {
  for (HWND handle : window.controls) {
    Window* control = Find(handle);
    if (control && control->id == id && control->kind == ControlKind::PushButton) return handle;
  }
  return NULL_HWND;
}

// The button Enter presses, as the dialog manager chooses it: the focused
// push button, else the default push button, else button IDOK.
HWND EnterButton(const Window& window, QWidget* focus) {
  Window* focused = FindWidget(focus);
  if (focused && !focused->topLevel && focused->kind == ControlKind::PushButton)
    return focused->handle;
  for (HWND handle : window.controls) {
    Window* control = Find(handle);
    if (control && control->kind == ControlKind::PushButton && (control->style & BS_DEFPUSHBUTTON))
      return handle;
  }
  return ButtonNumbered(window, IDOK);
}

std::vector<std::string> DroppedPaths(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths.push_back(DosPathOf(url.toLocalFile()));
  return paths;
}

// A modal dialog of this window is up: the window takes no close then.
bool HeldByDialog(const Window& window) {
  for (HWND handle : TopLevels()) {
    Window* other = Find(handle);
    if (other && other->owner == window.handle && other->widget && other->widget->isVisible())
      return true;
  }
  return false;
}

// A drag of files over top or one of its controls; a drop becomes
// WM_DROPFILES for the window when it accepts files and takes input.
void TakeFileDrag(QWidget* top, QDropEvent* event, std::vector<std::string> paths) {
  Window* window = FindWidget(top);
  if (!window || !top->acceptDrops() || !top->isEnabled() || paths.empty()) {
    event->ignore();
    return;
  }
  if (event->type() == QEvent::Drop) {
    HDROP drop = NewDrop(std::move(paths));
    Post({window->handle, WM_DROPFILES, static_cast<WPARAM>(drop), 0});
  }
  event->acceptProposedAction();
}

void TakeFileDrag(QWidget* top, QDropEvent* event) {
  TakeFileDrag(top, event, DroppedPaths(event->mimeData()));
}

// Controls take no file drops themselves (an edit would insert the file's
// address as text): the drag goes to their window. Other drags, text into
// an edit say, stay theirs.
class FileDropFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) return false;
    auto* drag = static_cast<QDropEvent*>(event);
    std::vector<std::string> paths = DroppedPaths(drag->mimeData());
    if (paths.empty()) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return false;
    TakeFileDrag(widget->window(), drag, std::move(paths));
    return true;
  }
};

class TopWidget : public QWidget {
 public:
  explicit TopWidget(bool dialog) : QWidget(nullptr, dialog ? Qt::Dialog : Qt::Window) {
    // F1 asks the window for help, wherever the focus is in it.
    auto* help = new QShortcut(QKeySequence::HelpContents, this);
    QObject::connect(help, &QShortcut::activated, this, [this] {
      if (Window* window = FindWidget(this)) Post({window->handle, WM_HELP, 0, 0});
    });
  }

 protected:
  // A window the program disabled for a transfer still takes its close, so
  // that a run waiting on a remote can be ended; one that a dialog holds
  // does not.
  void closeEvent(QCloseEvent* event) override {
    event->ignore();  // the program decides, as with Windows' close box
    Window* window = FindWidget(this);
    if (window && (isEnabled() || !HeldByDialog(*window)))
      Post({window->handle, WM_SYSCOMMAND, SC_CLOSE, 0});
  }

  void keyPressEvent(QKeyEvent* event) override {
    Window* window = FindWidget(this);
    int key = event->key();
    bool dialogKey = key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter;
    if (!window || !dialogKey) {
      QWidget::keyPressEvent(event);
      return;
    }
    event->accept();
    if (key == Qt::Key_Escape) {
      HWND cancel = ButtonNumbered(*window, IDCANCEL);
      Post({window->handle, WM_COMMAND, IDCANCEL, MakeCommandLParam(cancel, BN_CLICKED)});
      return;
    }
    HWND button = EnterButton(*window, focusWidget());
    if (button == NULL_HWND) {
      Post({window->handle, WM_COMMAND, IDOK, 0});
    } else if (IsWindowEnabled(button)) {
      PostNotify(button, BN_CLICKED);
    }
  }

  void dragEnterEvent(QDragEnterEvent* event) override { TakeFileDrag(this, event); }
  void dragMoveEvent(QDragMoveEvent* event) override { TakeFileDrag(this, event); }
  void dropEvent(QDropEvent* event) override { TakeFileDrag(this, event); }
};

}  // namespace

QWidget* NewTopWidget(bool dialog) { return new TopWidget(dialog); }

void PassFileDropsToWindow(QWidget* control) {
  static FileDropFilter* filter = new FileDropFilter(QCoreApplication::instance());
  control->installEventFilter(filter);
  // A scroll area's drags arrive at its viewport.
  if (auto* area = qobject_cast<QAbstractScrollArea*>(control)) area->viewport()->installEventFilter(filter);
}

}  // namespace win::detail
