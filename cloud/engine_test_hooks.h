// Settings of the request engine that only tests use.
#pragma once

namespace VELMCloud {

// Lets the cloud clients' engines speak plain http as well as https, for the tests' fakes on
// loopback. Never set outside tests.
void AllowPlainHttpForTest(bool on);

}  // namespace VELMCloud
