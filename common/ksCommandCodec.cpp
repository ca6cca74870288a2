/*
 * Moves whole messages over a connection, leaving the wire form to TKsStackBase.
 */
#include "ksCommandCodec.h"

TKsMessage ReadRequestMessage(TKsConnection& Handler, int32_t GrowBy)
{
    TKsMessage message;
    message.GrowBy = GrowBy;
    TKsStackBase::ReadPropertyBlock(Handler, message);
    return message;
}

TKsMessage ReadResponseMessage(TKsConnection& Handler)
{
    TKsMessage message;
    TKsStackBase::ReadResponse(Handler, message);
    return message;
}

void WriteQuery(TKsConnection& Handler, const std::string& Command, TKsMessage& Message, bool WithSession,
                int64_t SessionID)
{
    // The caller's message is changed: its status takes the command and the session number, even
    // when WithSession is false.
    Message.Status.Text = Command;
    Message.Status.SessionID = SessionID;
    TKsStackBase::SendQuery(Handler, Message, WithSession);
}
