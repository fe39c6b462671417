// The collector's session manager.
#include "feedcollect/feedcollect_dexo.h"

feedcollect_dexo::feedcollect_dexo(feedcollect* owner) : DexoBase("UNIF[dexo]"), owner_(owner) {}

// Stops the worker before this part of the object goes, since it runs our work().
feedcollect_dexo::~feedcollect_dexo() {
    stop(false, false);
}

int feedcollect_dexo::work() {
    wait_for_request(1000);
    return 0;
}
