// Win32 event objects for fence completion, with the calls the renderers make on them. vkd3d signals a fence's
// event through the callback the device was created with, so the event type is our own and, unlike vkd3d's, can be
// waited on with a time-out. Handles are only valid in this process.
#pragma once

#include "d3d12/prelude.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// An unnamed event (a name is refused: there is nothing to share it with). Null on failure.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state, const wchar_t* name);
inline HANDLE CreateEvent(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state, const wchar_t* name) {
  return CreateEventW(attributes, manual_reset, initial_state, name);
}
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// WAIT_OBJECT_0 once the event is set (an auto-reset event is reset by the wait that sees it), WAIT_TIMEOUT after
// `milliseconds` (INFINITE: never), WAIT_FAILED for a handle that is not an event.
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
BOOL CloseHandle(HANDLE event);
