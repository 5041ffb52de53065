#include "qdrmlib/CrashHandler.h"

namespace qdrm::lib {

thread_local sigjmp_buf* tl_jmpBufData = nullptr;

void CrashHandler::InitThread() {}

void CrashHandler::SetJmpBuf(sigjmp_buf* buffer) noexcept { tl_jmpBufData = buffer; }

}  // namespace qdrm::lib
