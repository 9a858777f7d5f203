// A program inside the test binary: started with VELANX_TEST_BACKEND_PORT set, the binary becomes a
// local service on 127.0.0.1 that answers every request with "hello from the backend" and closes,
// for scenarios that run the real engine in namespaces and need a service behind it. Call it from a
// static initialiser, so that it takes over before any test runs:
//   const int kBackend = velanx::testing::ServeHelloIfAsked();
#pragma once

namespace velanx::testing {

// Returns 0 when the variable is not set; otherwise serves until killed.
int ServeHelloIfAsked();

}  // namespace velanx::testing
