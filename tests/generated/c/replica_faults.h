/*
 * Faults on whole replicas: a logical block spans QUIL_BLOCKS_PER_LOGICAL
 * device blocks, and a replica only fails as a whole when every one of them
 * does. Needs quil_internal.h and the simulator included first.
 */
#ifndef REPLICA_FAULTS_H
#define REPLICA_FAULTS_H

#include <stdbool.h>
#include <string.h>

/* Every later call of op on the device blocks of one replica fails; false
   when the simulator's fault table is full. */
static bool fail_replica(flash_sim_t *sim, uint64_t replica_id, flash_sim_op_t op)
{
    const uint64_t first = quil_logical_to_physical_block(replica_id) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
    uint64_t d;
    for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
    {
        flash_sim_fault_t fault;
        memset(&fault, 0, sizeof fault);
        fault.op = op;
        fault.block = first + d;
        fault.count = FLASH_SIM_FOREVER;
        if (!flash_sim_add_fault(sim, &fault))
        {
            return false;
        }
    }
    return true;
}

#endif /* REPLICA_FAULTS_H */
