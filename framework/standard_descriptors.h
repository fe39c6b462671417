// Standard input, output and error kept in their places: a program started with one of the
// descriptors 0, 1 and 2 closed would otherwise hand that number to the next file or socket it
// opens, and read a socket as its input or write its output into a link to a peer.
#pragma once

namespace WYN {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed (0 for reading, 1 and 2
// for writing); the open ones are left as they are. Returns 0, or the errno of an open that
// failed. Call it first in main, before anything opens a file or a socket.
int open_closed_standard_descriptors();

}  // namespace WYN
