#include "app/state.hpp"

#include <sodium.h>

namespace commands {

PairingSecrets::~PairingSecrets() {
  for (auto& [_, secret] : secrets) sodium_memzero(secret.data(), secret.size());
}

}  // namespace commands
