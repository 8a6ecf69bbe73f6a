#pragma once

// The card host and the engine processes it starts draw their pages (in software where
// there is no GPU) while the client draws its own window. Started below normal priority,
// they give way to the client when processors are short and still use any left idle.

class QProcess;

namespace korvel {

// How far below the client the host runs, in POSIX niceness steps (the processes it
// starts inherit it). On Windows the host gets the below-normal priority class instead.
inline constexpr int cardHostNicenessStep = 10;

// Makes `process`, when it is next started, run below the client's priority. A host
// whose priority could not be lowered runs as it is, and a warning says so.
void startBelowClientPriority(QProcess& process);

} // namespace korvel
