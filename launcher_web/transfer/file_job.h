// Result codes shared by the file jobs (hashing, unpacking, delta extraction).
#pragma once

namespace transfer {

enum FileJobCode : int {
  kJobOk = 0,
  kJobCancelled = 1,
  kJobWrongState = 2,    // wrong state or resource
  kJobTooLarge = 3,      // too large, or the size cannot be read
  kJobOpenFailed = 4,
  kJobCreateFailed = 5,
  kJobReadFailed = 6,
  kJobWriteFailed = 7,
  kJobDataBroken = 8,
  kJobDeltaOrClose = 9,  // delta decoding failed (extraction) or closing failed (unpacking)
  kJobTargetClose = 10,  // closing the extraction target failed
};

}  // namespace transfer
