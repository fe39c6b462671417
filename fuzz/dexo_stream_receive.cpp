// Feeds arbitrary bytes to a Dexo stream as if they came from the core and reads typed items
// from them. The first byte picks the item types; the rest is the byte stream. The stream runs
// in its in-process mode, so no socket is needed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dexo/rpc2_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    WYN::RPC2Stream origin(0, 0);
    std::unique_ptr<WYN::RPC2Stream> s(origin.make_peer());
    // An empty queue ends a wait at once, as one that ran out; the timeout is only a guard.
    s->set_timeout(1);
    s->push_input(data + 1, size - 1);
    uint8_t pick = data[0];
    for (int i = 0; i < 256; ++i) {
        int rc = 0;
        switch ((pick >> (2 * (i % 4))) & 3) {
            case 0: {
                int v = 0;
                rc = s->try_get_int(v);
                break;
            }
            case 1: {
                double d = 0;
                rc = s->try_get_double(d);
                break;
            }
            case 2: {
                std::string t;
                rc = s->try_get_string(t);
                break;
            }
            default: {
                std::vector<char> b;
                rc = s->try_get_bytes(b);
                break;
            }
        }
        if (rc == 2 || rc == 110 || s->bad()) {
            // End of an answer, or nothing more: start on the next packet, as end_call would.
            if (!s->in_process() || s->wait_readable() != 0 || s->bad()) {
                break;
            }
            s->receive();
        }
    }
    s->reset();
    return 0;
}
