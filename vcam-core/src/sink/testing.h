#pragma once
// What tests and benchmarks reach of the frame sink's insides: the activation
// delegate and trampoline, the sink bridge's C functions, an open record's
// queue and pool, and MacSink over a fake bridge and clock. The application's code never includes this.

#include "macos/activation.h"
#include "macos/mac_sink.h"
#include "qlvc_activation_delegate.h"
#include "qlvc_sink.h"
#include "qlvc_sink_record.h"
