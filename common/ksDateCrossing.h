#pragma once
// How a date crosses a session's edge. The catalog dates runs and versions by the server's
// clock as UTC; a client reads its own clock, whose zone may change its offset with the
// season. Between the two, a session's dates travel in the session's frame: the client's clock
// as it read at the session's login, carried on at that offset whatever the zone did since
// (seconds since 1970, as every date on the wire). The server knows the frame by the offset
// between the client's login date and its own clock; the client knows it by its zone's offset
// at the login. So an instant names one frame date on both sides, and a moment of another
// season is neither an hour early nor late.
//
// Which keys of a request or a reply are such dates is a property of their record's wire form
// (TKsRecordField::SessionDate, ksRecordCodec.h): the codec converts them through the crossing
// in force on the thread that encodes or decodes, and no handler or caller converts one by
// hand. A thread without a crossing sends and takes them as they are.

#include <cstdint>

#include "ksClock.h"

class TKsDateCrossing {
public:
    virtual ~TKsDateCrossing() = default;
    // A date of this side (seconds since 1970) as the session's frame carries it, and back. A
    // date at or before 1970 (a date not known) crosses as it is.
    virtual int64_t ToWire(int64_t Seconds) const = 0;
    virtual int64_t FromWire(int64_t Seconds) const = 0;
};

// Puts Crossing in force on the calling thread for the scope's life (null: none), then the one
// in force before. Crossing must outlive the scope.
class TKsDateCrossingScope {
public:
    explicit TKsDateCrossingScope(const TKsDateCrossing* Crossing);
    ~TKsDateCrossingScope();
    TKsDateCrossingScope(const TKsDateCrossingScope&) = delete;
    TKsDateCrossingScope& operator=(const TKsDateCrossingScope&) = delete;

    // The crossing in force on the calling thread, or null.
    static const TKsDateCrossing* Current();

private:
    const TKsDateCrossing* FPrevious;
};

// A session date through the calling thread's crossing (as it is without one). A date-time
// crosses in whole seconds: its fraction is dropped, as the frame is known to the second.
int64_t KsSessionDateToWire(int64_t Seconds);
int64_t KsSessionDateFromWire(int64_t Seconds);
TDateTime KsSessionDateToWire(TDateTime Value);
TDateTime KsSessionDateFromWire(TDateTime Value);

// The client's side of a session: its own dates are readings of its local clock, each by the
// zone's rules of its moment (ksFileTimes.h); the frame is the clock as it read at the login.
class TKsClientDateFrame final : public TKsDateCrossing {
public:
    // ZoneOffset: the zone's offset (seconds east of UTC) when the client read its clock for
    // the session's login.
    explicit TKsClientDateFrame(int64_t ZoneOffset) : FZoneOffset(ZoneOffset) {}
    // The frame of a login whose clock reading, taken a moment ago, was LoginReading: the
    // offset by which the zone gave that reading at an instant nearest to now (a reading of
    // the hour the clock repeats names two instants). A reading the zone never shows (a clock
    // set by hand to the skipped hour) takes today's offset.
    static TKsClientDateFrame OfLoginReading(int64_t LoginReading);
    // The frame of a login made now: the zone's offset of now.
    static TKsClientDateFrame OfNow();

    int64_t ZoneOffset() const { return FZoneOffset; }
    // A reading of the local clock, taken by the zone's rules of its moment (LocalSecondsTo-
    // FileTime), as the frame's date of that instant.
    int64_t ToWire(int64_t Seconds) const override;
    // A frame date as the local clock read at its instant.
    int64_t FromWire(int64_t Seconds) const override;

private:
    int64_t FZoneOffset;
};
