// What a host's binding (the R package's glue) uses of the core, in one
// place: the drivers and their settings, the forward selection a host
// holds between steps, batches of chains fitted away from their run, the
// frame, the decision value the validation sums, and the conditions the
// core throws. A binding includes this header and no other of the core.
#pragma once

#include "experiments/chain_batch.h"
#include "experiments/column_frame.h"
#include "experiments/drivers.h"
#include "experiments/forward_selection.h"
#include "experiments/run_types.h"
#include "numeric/fatal.h"
#include "numeric/one_based.h"
#include "trainer/trainer.h"
