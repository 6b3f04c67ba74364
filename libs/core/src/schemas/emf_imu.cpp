// Codecs of the EMF, IMU and magnetometer types.
#include "zarn/core/schemas/emf_imu.hpp"

#include "zarn/core/schemas/codec_impl.hpp"

// The list is kept by hand, one type to a line, with single-channel and whole-calibration types
// side by side. Removing a type from the header means removing its line as well, since the name
// would no longer resolve here.
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::EmfRawData)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::ImuData)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::MagnetometerData)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::GloveMagnetometerData)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::EmfChannelCalibration)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::EmfCalibrationData)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::EmfSpatialRuntime)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::EmfSpatialChannel)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::EmfSpatialCalibrationData)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::EmfFrequencyPoints)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::EmfPose)
ZARN_SCHEMA_INSTANTIATE(zarn::core::schemas::EmfPoseArray)
