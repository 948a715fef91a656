#pragma once

namespace quintarel::coordinator {

// Keeps SIGINT and SIGTERM from ending the process so that `waitForTerminationSignal` receives them.
// Called before any thread starts, so that every thread inherits the mask.
void blockTerminationSignals();

// Waits for SIGINT or SIGTERM and returns its number.
int waitForTerminationSignal();

}  // namespace quintarel::coordinator

namespace quintarel::coordinator {

// A socket the peer closed makes a write fail with an error instead of ending the process, as
// SIGPIPE would; Redis's client library writes with plain write().
void ignoreBrokenPipes();

}  // namespace quintarel::coordinator
