// Support of the fuzz targets: the input played as a serial line behind the
// read seam, a sandbox root for the daemon's fixed paths, and the virtual
// clock behind the clock seam, so that no pause costs real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <sanitizer/asan_interface.h>

// The body of a target, run by the support's LLVMFuzzerTestOneInput.
void FuzzOne(const uint8_t *data, size_t size);

// Parameters taken from the front of the input; 0 once it is used up.
class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : m_p(data), m_n(size) {}
    uint8_t Byte();
    int Word();  // high byte first
    const uint8_t *Rest() const { return m_p; }
    size_t RestSize() const { return m_n; }

private:
    const uint8_t *m_p;
    size_t m_n;
};

// The line: every read takes one control byte from the bytes played.
//   0x00..0xEF  that many bytes (fewer when the reader asked for fewer or
//               the input ends); 0 is a read of 0 bytes, as on a hung-up tty
//   0xF0..0xFD  the read fails with EAGAIN (nothing waiting)
//   0xFE        the read fails with EIO
//   0xFF        the read fails with EINTR
// Once the bytes are used up every read fails with EAGAIN. A read that
// offers more room than respond_buff has left fails the run.
void PlayLine(const uint8_t *data, size_t size);
long LineReads();  // reads of the line since PlayLine

// Writes a file below the sandbox root (parents made); fails the run on error.
void WriteSandboxFile(const char *logical, const uint8_t *data, size_t size);
// A descriptor that takes every write (the transmit side of the port).
int NullPort();
// A descriptor that polls as hung up (a pipe without writer), as a port
// does whose adapter was unplugged; with it a read of 0 bytes is a hang-up.
int HungPort();

[[noreturn]] void FuzzFail(const char *what);
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond))                                                                          \
            FuzzFail(#cond);                                                                  \
    } while (0)

// The one object of type T an input works on, built in storage kept from
// input to input: a fresh heap block that large (ASan quarantines the
// freed ones) costs more page faults than the input's work. The storage
// is filled with ASan's fill byte throughout, so what a constructor leaves
// unset is the same in every input, and poisoned between inputs, so a use
// after the input's end is still reported.
template <class T> class KeptObject {
public:
    KeptObject()
    {
        if (s_in_use)
            FuzzFail("a second kept object of one type");
        s_in_use = true;
        ASAN_UNPOISON_MEMORY_REGION(s_storage, sizeof s_storage);
        memset(s_storage, 0xBE, sizeof s_storage);
        m_obj = new (s_storage) T;
    }
    ~KeptObject()
    {
        m_obj->~T();
        ASAN_POISON_MEMORY_REGION(s_storage, sizeof s_storage);
        s_in_use = false;
    }
    KeptObject(const KeptObject &) = delete;
    KeptObject &operator=(const KeptObject &) = delete;
    T *operator->() const { return m_obj; }
    T &operator*() const { return *m_obj; }

private:
    alignas(T) static unsigned char s_storage[sizeof(T)];
    static bool s_in_use;
    T *m_obj;
};
template <class T> alignas(T) unsigned char KeptObject<T>::s_storage[sizeof(T)];
template <class T> bool KeptObject<T>::s_in_use = false;
