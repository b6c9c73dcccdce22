#pragma once

// protobuf writes its own lines to standard error, one for every string
// field with invalid UTF-8 that it parses: any member of the domain could
// fill the log with them at its own sending rate. Routing them through our
// logger at Debug (dropped before formatting unless asked for) keeps them
// out of the log; a fatal one stays an Error line.

namespace tolvar::wire {

// Installs the route for the whole process; later calls do nothing.
void routeProtobufLogging();

}  // namespace tolvar::wire
