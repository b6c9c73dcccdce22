#include "devstack/broker_access.h"

namespace tolvar::devstack {

std::string brokerAccessRules() {
  // Patterns apply to every client with a user name (all of them here, the
  // name being the certificate's common name): %c is the client id, %u the
  // user name. Reading covers subscribing and receiving.
  return "pattern read %c\n"
         "pattern read %u\n"
         "pattern write #\n";
}

}  // namespace tolvar::devstack
