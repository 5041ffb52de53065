#pragma once
// A reply parser that fills one block of the hub's state. It writes the record only
// while holding the block's lock; a block abandoned half way leaves the record's lines
// applied so far but not its readiness, which only a complete block changes.
#include "qdrmapi/data/IDataAccessorInstance.h"
#include "qdrmapi/data/IDataInterfaceAccessor.h"
#include "qdrmapi/parsers/IDataProvider.h"

namespace qdrm::api::parser {

// Logs at error level that a record failed its validity test after a complete reply.
void LogInvalidRecord(const char* message);

template <typename T>
class RecordParser : public IDataProvider {
public:
    RecordParser(LocalDevice& device, IDataInterfaceAccessor<T>& record, const char* command, const char* name,
                 DataProviderFlags flags)
        : IDataProvider(device, command, name, flags), m_record(record) {}

protected:
    // The usual end of a complete block: the record counts as read, unless its validity
    // test fails, which is logged with `invalidMessage`; with `failsReply` such a reply
    // counts as failed and is asked again, as a record the hub cannot do without.
    void CompleteRecord(const char* invalidMessage, bool failsReply = false) {
        IDataAccessorInstance<T> record(m_record);
        record->m_valid = true;
        if (m_enabled.load() && !record->IsValid()) {
            record->m_valid = false;
            if (failsReply)
                RejectReply(invalidMessage);
            else
                LogInvalidRecord(invalidMessage);
        }
    }

    IDataInterfaceAccessor<T>& m_record;
};

}  // namespace qdrm::api::parser
