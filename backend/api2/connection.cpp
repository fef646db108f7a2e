/*
 * Closes a control connection when its handle goes, and reads from the closed signal whether it
 * ended.
 */
#include "api2/connection.hpp"

namespace tavirin::api2 {

Api2Connection::~Api2Connection() {
    stop_.send(true);
    reader_.abort();
}

bool Api2Connection::is_closed() const {
    return reads_closed(closed_);
}

bool reads_closed(const async::Watch<bool>::Receiver& closed) {
    return closed.sender_gone() || closed.get();
}

}  // namespace tavirin::api2
