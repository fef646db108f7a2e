/*
 * Hands Storage one predicate with all the conditions and turns its count of removed records into
 * the yes or no answer.
 */
#include "core/incoming_without_bytes.hpp"

#include "core/record_identity.hpp"

namespace tavirin {

bool remove_incoming_without_bytes(Storage& storage, RecordId id, const IncomingFile& began,
                                   const std::function<bool(const IncomingFile&)>& also) {
    return storage.remove_incoming_if({id}, [&](RecordId, const IncomingFile& record) {
        // `also` runs last, and only when set, since calling an empty std::function throws.
        return record.transferred == 0 && !record.committed && same_record(record, began) &&
               (!also || also(record));
    }) > 0;
}

}  // namespace tavirin
