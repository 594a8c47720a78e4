/*
 * "Pattern": a sample plug-in that serves deterministic bytes instead of fetching them.
 *
 * Byte o of the download is the top byte of (o + 1) * 0x9E3779B97F4A7C15 (64-bit product),
 * exclusive-or the low byte of o >> 16. The download's size comes from the option "size"
 * (decimal bytes, required). Any chunk can be served at any time, so the plug-in reports
 * random access. Options:
 *   "size"            total size in bytes (required; create fails with 1 without it)
 *   "chunksPerRange"  how many chunks to ask for at a time (default 1)
 *
 * It shows every part of the contract a real plug-in needs: reading options, a worker thread
 * that asks the service which chunks to fetch and delivers them, pause and resume, and a destroy
 * that ends all calls into the service before it returns.
 */
#include "KorvoPlugin.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct PatternInstance {
    PYRPluginHostServices* services; /* the service table, valid until destroy returns */
    uint64_t size;                   /* total size served */
    uint64_t chunksPerRange;         /* `wanted` of nextRange */
    pthread_t worker;
    pthread_mutex_t lock; /* guards paused and stop */
    pthread_cond_t wake;  /* signalled on resume and stop */
    int paused;
    int stop;
} PatternInstance;

static uint8_t PatternByte(uint64_t offset) {
    const uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull;
    return (uint8_t)((x >> 56) ^ (offset >> 16));
}

/* Unsigned decimal digits of a UTF-16 option value; 0 when there are none or they overflow. */
static uint64_t ParseDecimal(const char16_t* text) {
    uint64_t value = 0;
    if (text == NULL || *text == 0) {
        return 0;
    }
    for (; *text != 0; ++text) {
        if (*text < u'0' || *text > u'9') {
            return 0;
        }
        const uint64_t digit = (uint64_t)(*text - u'0');
        if (value > (UINT64_MAX - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    return value;
}

/* Waits up to `ms` milliseconds, or while paused, until stopped or woken. Returns 1 to stop.
 * Call with the lock held. */
static int WaitLocked(PatternInstance* p, long ms) {
    if (p->paused) {
        while (p->paused && !p->stop) {
            pthread_cond_wait(&p->wake, &p->lock);
        }
        return p->stop;
    }
    if (ms > 0 && !p->stop) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += ms * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        while (!p->stop && !p->paused &&
               pthread_cond_timedwait(&p->wake, &p->lock, &until) != ETIMEDOUT) {
        }
    }
    return p->stop;
}

static int ShouldHold(PatternInstance* p) {
    pthread_mutex_lock(&p->lock);
    const int hold = p->stop || p->paused;
    pthread_mutex_unlock(&p->lock);
    return hold;
}

static void* Worker(void* arg) {
    PatternInstance* p = (PatternInstance*)arg;
    PYRPluginHostServices* s = p->services;
    const uint64_t chunkSize = s->chunkSize;
    uint8_t* buffer = (uint8_t*)malloc((size_t)chunkSize);
    if (buffer == NULL) {
        s->reportError(s->host, PYR_PLUGIN_OUT_OF_MEMORY);
        return NULL;
    }
    /* Tell the service what we know, then report that we are fetching. */
    PYRPluginResult r = PYR_PLUGIN_OK;
    if (s->totalSize == 0) {
        r = s->setTotalSize(s->host, p->size);
        s->totalSize = p->size;
    } else if (s->totalSize != p->size) {
        r = PYR_PLUGIN_FAIL; /* the download expects another size */
    }
    if (r == PYR_PLUGIN_OK) {
        r = s->ready(s->host);
    }
    if (r != PYR_PLUGIN_OK) {
        s->reportError(s->host, r);
        free(buffer);
        return NULL;
    }
    for (;;) {
        pthread_mutex_lock(&p->lock);
        const int stop = WaitLocked(p, 0);
        pthread_mutex_unlock(&p->lock);
        if (stop) {
            break;
        }
        uint64_t first = 0, count = 0;
        if (s->nextRange(s->host, &first, &count, p->chunksPerRange, 1) != PYR_PLUGIN_OK) {
            /* Nothing to hand out now (or the download is still opening): ask again soon. */
            pthread_mutex_lock(&p->lock);
            WaitLocked(p, 10);
            pthread_mutex_unlock(&p->lock);
            continue;
        }
        for (uint64_t i = 0; i < count; ++i) {
            if (ShouldHold(p)) {
                s->releaseRange(s->host, first + i,
                                count - i); /* give back what we will not send */
                break;
            }
            const uint64_t offset = (first + i) * chunkSize;
            uint64_t length = 0;
            if (offset < p->size) {
                length = p->size - offset < chunkSize ? p->size - offset : chunkSize;
            }
            for (uint64_t k = 0; k < length; ++k) {
                buffer[k] = PatternByte(offset + k);
            }
            if (s->writeChunks(s->host, first + i, 1, buffer) != PYR_PLUGIN_OK) {
                s->releaseRange(s->host, first + i, count - i);
                break;
            }
        }
    }
    free(buffer);
    return NULL;
}

static PYRPluginResult PatternCreate(PYRPluginHostServices* services, PYRPluginInstance* out) {
    if (services == NULL || out == NULL) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    *out = NULL;
    const char16_t* value = NULL;
    PYRPluginResult r = services->getOption(services->options, u"size", &value);
    if (r != PYR_PLUGIN_OK) {
        return r;
    }
    const uint64_t size = ParseDecimal(value);
    if (size == 0 || services->chunkSize == 0 || services->chunkSize > (64u << 20)) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    uint64_t chunksPerRange = 1;
    if (services->getOption(services->options, u"chunksPerRange", &value) == PYR_PLUGIN_OK &&
        ParseDecimal(value) != 0) {
        chunksPerRange = ParseDecimal(value);
    }
    PatternInstance* p = (PatternInstance*)calloc(1, sizeof(PatternInstance));
    if (p == NULL) {
        return PYR_PLUGIN_OUT_OF_MEMORY;
    }
    p->services = services;
    p->size = size;
    p->chunksPerRange = chunksPerRange;
    pthread_mutex_init(&p->lock, NULL);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&p->wake, &attr);
    pthread_condattr_destroy(&attr);
    r = services->setSeekable(services->host, 1);
    if (r == PYR_PLUGIN_OK && pthread_create(&p->worker, NULL, Worker, p) != 0) {
        r = PYR_PLUGIN_OUT_OF_MEMORY;
    }
    if (r != PYR_PLUGIN_OK) {
        pthread_cond_destroy(&p->wake);
        pthread_mutex_destroy(&p->lock);
        free(p);
        return r;
    }
    *out = p;
    return PYR_PLUGIN_OK;
}

static PYRPluginResult PatternDestroy(PYRPluginInstance instance) {
    PatternInstance* p = (PatternInstance*)instance;
    if (p == NULL) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    pthread_mutex_lock(&p->lock);
    p->stop = 1;
    pthread_cond_broadcast(&p->wake);
    pthread_mutex_unlock(&p->lock);
    pthread_join(p->worker, NULL); /* after this, nothing calls the service any more */
    pthread_cond_destroy(&p->wake);
    pthread_mutex_destroy(&p->lock);
    free(p);
    return PYR_PLUGIN_OK;
}

static PYRPluginResult SetPaused(PYRPluginInstance instance, int paused) {
    PatternInstance* p = (PatternInstance*)instance;
    if (p == NULL) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    pthread_mutex_lock(&p->lock);
    p->paused = paused;
    pthread_cond_broadcast(&p->wake);
    pthread_mutex_unlock(&p->lock);
    return PYR_PLUGIN_OK;
}

static PYRPluginResult PatternPause(PYRPluginInstance instance) {
    return SetPaused(instance, 1);
}
static PYRPluginResult PatternResume(PYRPluginInstance instance) {
    return SetPaused(instance, 0);
}

static PYRPluginResult PatternQuery(PYRPluginInstance instance, uint64_t first, uint64_t second) {
    (void)first;
    (void)second;
    return instance == NULL ? PYR_PLUGIN_INVALID_PARAM : PYR_PLUGIN_NOTIMPL;
}

static const PYRPluginInterface kPatternTable = {
    u"Pattern", PatternCreate, PatternDestroy, PatternPause, PatternResume, PatternQuery,
};

PYR_PLUGIN_EXPORT PYRPluginResult PYRPluginGetInterface(const PYRPluginInterface** table) {
    if (table == NULL) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    *table = &kPatternTable;
    return PYR_PLUGIN_OK;
}
