/*
 * Connects before accepting, on one thread: this works because the listener already listens, so
 * the system completes the connection and queues it until Accept takes it.
 */
#include "ksSocketPair.h"

#include <stdexcept>

TKsSocketPair MakeSocketPair(int ReadTimeoutMs)
{
    TKsListener listener("127.0.0.1", 0);
    TKsSocketPair pair;
    pair.Client = std::make_unique<TKsClientConnection>();
    pair.Client->Connect("127.0.0.1", listener.Port(), 10000);
    pair.Server = listener.Accept(10000);
    if (!pair.Server) {
        throw std::runtime_error("the loopback connection was not accepted");
    }
    pair.Client->SetReadTimeout(ReadTimeoutMs);
    pair.Server->SetReadTimeout(ReadTimeoutMs);
    return pair;
}
