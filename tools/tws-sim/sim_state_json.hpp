// The simulator's observable state as one JSON document, for scripts that
// run tws-sim as a program and check a client against what it was sent
// (tws-sim --state-file). Pure: no I/O.
//
// Shape (keys in this order):
//   {"depth_records_sent":N,"trades_sent":N,"errors_sent":N,
//    "market_data_flowing":bool,"data_lost":N(1101s sent),"restarts":N,
//    "connections":[{"id","open","client_id"(null until started),"server_version",
//                    "depth_records_sent","trades_sent","silent"}],
//    "depth":[{"connection","req_id","symbol","rows","active","paused","finished",
//              "records_sent","resets","forgotten"(ended by a 1101),
//              "bids":[{"position","market_maker","price","size"}],"asks":[...]}]}
// Books list rows by position, position 0 first; prices and sizes are the
// doubles as sent, written in their shortest round-trip form.
#pragma once

#include <string>

#include "tws-sim/sim_state.hpp"

namespace tapewell::sim {

std::string state_json(const SimState& state);

}  // namespace tapewell::sim
