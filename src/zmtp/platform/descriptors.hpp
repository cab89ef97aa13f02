// How many descriptors the process may hold open. Every peer is one, and a
// console started from a login shell gets a soft limit of 1,024 however
// high the hard limit goes: a bridge would stop serving at about a
// thousand subscribers for no reason the operator can see.
#pragma once

namespace zmtp::platform {

// Raises the soft limit on open descriptors to the hard one, where the
// system has such limits; best effort.
void raise_descriptor_limit();

}  // namespace zmtp::platform
