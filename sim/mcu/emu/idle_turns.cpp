#include "idle_turns.h"

#include <algorithm>

namespace sim {

bool IdleTurns::Turn::same_as(const Turn& other) const
{
    return cycles == other.cycles && instructions == other.instructions && count == other.count &&
           std::equal(reads.begin(), reads.begin() + count, other.reads.begin());
}

void IdleTurns::on_read(uint32_t block, uint32_t address, unsigned size, uint32_t value, cycles_t at,
                        cycles_t steady)
{
    read_block_ = block;
    if (turn_.count == MAX_READS) {
        broken_ = true;  // more than a polling loop reads
        return;
    }
    turn_.reads[static_cast<std::size_t>(turn_.count++)] = Read{address, value, size, at - start_, steady};
}

IdleSkip IdleTurns::at_head(uint32_t address, const CoreRegisters& registers, const TurnMarks& marks, cycles_t now,
                            uint64_t instructions, cycles_t horizon)
{
    turn_.cycles = now - start_;
    turn_.instructions = instructions - start_instructions_;
    const bool idle = started_ && address == head_ && !broken_ && turn_.count > 0 && marks == marks_ &&
                      registers == registers_;
    IdleSkip skip;
    if (idle && last_idle_ && turn_.same_as(last_)) {
        skip.turns = idle_count(turn_, now, horizon);
        skip.cycles = turn_.cycles;
        skip.instructions = turn_.instructions;
        skip.reads = static_cast<uint64_t>(turn_.count);
    }
    last_ = turn_;
    last_idle_ = idle;
    // The next turn starts here, after the skipped ones.
    started_ = true;
    broken_ = false;
    head_ = address;
    registers_ = registers;
    marks_ = marks;
    start_ = now + skip.turns * skip.cycles;
    start_instructions_ = instructions + skip.turns * skip.instructions;
    turn_ = Turn{};
    return skip;
}

uint64_t IdleTurns::idle_count(const Turn& turn, cycles_t now, cycles_t horizon)
{
    cycles_t limit = horizon;
    cycles_t last_read = 0;
    for (int i = 0; i < turn.count; ++i) {
        const Read& r = turn.reads[static_cast<std::size_t>(i)];
        limit = std::min(limit, r.steady);
        last_read = std::max(last_read, r.offset);
    }
    // Nothing ahead that could end the wait: leave the loop to run (and
    // the run's end to stop it).
    if (limit == NEVER || turn.cycles == 0 || limit <= now + last_read) {
        return 0;
    }
    // Turn m (from 0) starts at now + m * cycles; its reads must all come
    // before `limit`, and it must end before `horizon`, where the clock
    // has something to do.
    const uint64_t reads_before = (limit - 1 - now - last_read) / turn.cycles + 1;
    const uint64_t ends_before = (horizon - 1 - now) / turn.cycles;
    return std::min(reads_before, ends_before);
}

}  // namespace sim
