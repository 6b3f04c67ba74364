// Codecs of the communication-diagnostics and processor-load types.
#include "zarn/core/schemas/comm_diagnostics.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// One use names one type, so the finger, hand and summary diagnostics each have their own line
// even where one might hold another.
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::TransferStats)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::NodeDiagnostics)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::FingerCommunicationDiagnostics)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::HandCommunicationDiagnostics)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::Hand2CommSummary)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::JointCpuLoadIsrPct)
