// What a window tells the application. The order of the operations is the order of the listener's table: the
// application class overrides them by position.
#pragma once

#include "ui/ui_event.h"

namespace ziv::ui {

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void OnOpened(UIEvent& e) {}
  // The window is going away; it is closed once every listener has returned.
  virtual void OnClosing(UIEvent& e) {}
  // The user asked to close the window; a false result keeps it open. Called before OnClosing.
  virtual bool OnCloseRequest(UIEvent& e) { return true; }
  virtual void OnMonitorUpdate(UIEvent& e) {}
  virtual void OnFileDrop(FileDropEvent& e) {}
  virtual void OnDpiChanged(UIEvent& e) {}
  virtual void OnResize(UIEvent& e) {}
  virtual void OnGotFocus(UIEvent& e) {}
  virtual void OnLostFocus(UIEvent& e) {}
  virtual void OnClosed(UIEvent& e) {}
};

class WindowInputListener {
 public:
  virtual ~WindowInputListener() = default;
  // A key went down.
  virtual void OnKeyEvent(KeyEvent& e) {}
  virtual void OnKeyUp(KeyEvent& e) {}
  virtual void OnKeyChar(TextEvent& e) {}
  virtual void OnMouseDown(MouseEvent& e) {}
  virtual void OnMouseMove(MouseEvent& e) {}
  virtual void OnMouseUp(MouseEvent& e) {}
  virtual void OnMouseWheel(MouseEvent& e) {}
  virtual void OnTouchEvent(UIEvent& e) {}
};

}  // namespace ziv::ui
