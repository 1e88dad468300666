// Bytes from the operating system's own cryptographic random generator (getrandom on Linux,
// arc4random_buf on macOS, BCryptGenRandom on Windows). Taken from the system rather than a crypto
// library so that making the pairing key at start-up does not initialise the whole TLS library,
// which costs start-up time and some megabytes of resident memory the program otherwise only needs
// once it talks to an https or wss server.
#pragma once
#include <span>

namespace orvalin::platform {

// Fills `out`; false only when the system generator fails (it then says nothing about `out`).
bool secure_random(std::span<unsigned char> out);

}  // namespace orvalin::platform
