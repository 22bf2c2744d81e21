// Counting semaphores.
#include <drelm/semaphore.h>
#include <asm/processor.h>

extern "C" {

int down_trylock(semaphore* sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    int count = sem->count - 1;
    if (likely(count >= 0))
        sem->count = count;
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return count < 0;
}

// Until tasks can sleep, a contended semaphore is waited for by spinning.
void down(semaphore* sem)
{
    while (down_trylock(sem))
        cpu_relax();
}

void up(semaphore* sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    sem->count++;
    raw_spin_unlock_irqrestore(&sem->lock, flags);
}

}  // extern "C"
