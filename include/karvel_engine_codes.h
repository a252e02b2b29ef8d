/*
 * karvel_engine_codes.h - the engine's own result codes, once: the
 * ENGINE_ name, the value and a short description. karvel/engine.hpp
 * makes its enum, code_name and code_description from this list, and a
 * test holds the table of docs/ENGINE.md to it. Every other code is the
 * library's (karvel_codes.h) and keeps its value and meaning there.
 *
 * To use the list, define XX(name, value, description) and write
 * KARVEL_ENGINE_CODE_MAP(XX), as karvel/engine.hpp does.
 */
#ifndef KARVEL_ENGINE_CODES_H
#define KARVEL_ENGINE_CODES_H

/* The bounds the descriptions name, so that each is written once:
 * Engine::queue_cap and Engine::longest_pulse are these. */
#define KARVEL_ENGINE_QUEUE_CAP 64
#define KARVEL_ENGINE_LONGEST_PULSE_MS 3600000
#define KARVEL_ENGINE_TEXT_(x) #x
#define KARVEL_ENGINE_TEXT(x) KARVEL_ENGINE_TEXT_(x)

/* One entry a line, so that the list reads (and greps) as a table. */
/* clang-format off */
#define KARVEL_ENGINE_CODE_MAP(XX) \
    XX(ENGINE_UNIT_OFFLINE, -2001, "the unit is offline and the command did not ask to wait") \
    XX(ENGINE_UNKNOWN_UNIT, -2002, "no unit with that id") \
    XX(ENGINE_UNIT_REMOVED, -2003, "the unit was removed while the command waited") \
    XX(ENGINE_NOT_A_RELAY, -2004, "the channel is a photocoupler input, not a relay") \
    XX(ENGINE_BAD_ARGUMENT, -2005, "a channel outside 1..7, a value outside 0..127, or a pulse of no length or longer than " KARVEL_ENGINE_TEXT(KARVEL_ENGINE_LONGEST_PULSE_MS) " ms") \
    XX(ENGINE_DEADLINE, -2006, "the command's wait ran out before it could run") \
    XX(ENGINE_EXCHANGE_DEADLINE, -2007, "the exchange's overall deadline passed (a trickling unit)") \
    XX(ENGINE_STOPPED, -2008, "the engine stopped before the command ran") \
    XX(ENGINE_BUSY, -2009, "the unit's queue is full (" KARVEL_ENGINE_TEXT(KARVEL_ENGINE_QUEUE_CAP) " commands wait already)") \
    XX(ENGINE_INTERLOCK, -2010, "the command would turn on two channels of one interlock group at once") \
    XX(ENGINE_FILE_LIMIT, -2011, "the units need more open files than the process's hard limit allows")
/* clang-format on */

#endif
