/* DirectSound through mingw's dsound.h, without a C runtime. The case to run is the first byte
   of case.txt in the current directory:
     '1'..'9'  one sound case each (the capture of the audio device is checked by the test);
     'c'       object answers, written as lines to dsound_lines.txt;
     'h'       positions without an audio device (--headless), lines as for 'c'. */
#define COBJMACROS
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

/* Sound case '1' creates its device through this entry and the other sound cases through
   DirectSoundCreate8, so both ways in are run. The stdcall callee pops its own arguments, so the
   prototype must keep exactly these three. */
HRESULT __stdcall DirectSoundCreateOrdinal11(LPCGUID guid, LPDIRECTSOUND8 *out, LPUNKNOWN outer);

/* Static storage makes it all zero without any start-up code; make_buffer and checks() use it for
   guid3DAlgorithm. */
static const GUID zero_guid;
static HANDLE out_file;
/* The put_ functions append here without a bounds test, so a line with its newline must stay
   within 1024 bytes. The DSCAPS line takes 6 + 25 * 11 = 281 characters before the newline. */
static char line[1024];
/* Both the length of the line so far and the index of the next character; end_line sets it back to
   0. */
static int at;

static void put_text(const char *s) {
  while (*s) line[at++] = *s++;
}
/* Always eight digits, highest nibble first: i = 7 shifts by 28, so 0x80004001 starts with its 8
   and small values keep their leading zeros. */
static void put_hex(unsigned long v) {
  put_text("0x");
  for (int i = 7; i >= 0; --i) line[at++] = "0123456789abcdef"[(v >> (4 * i)) & 15];
}
static void put_dec(long v) {
  char digits[12];
  int n = 0;
  /* Negating as unsigned also works for the smallest long, whose positive value does not fit in a
     long. */
  unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
  if (v < 0) line[at++] = '-';
  /* Digits come out lowest first and are copied back in reverse. The do loop runs at least once,
     so 0 prints as "0". */
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  while (n) line[at++] = digits[--n];
}
/* The text has no terminating zero, so `at` is the byte count for WriteFile. Output put together
   without this call is never written. */
static void end_line(void) {
  DWORD written = 0;
  line[at++] = '\n';
  WriteFile(out_file, line, at, &written, NULL);
  at = 0;
}
/* "name hr" */
static void say(const char *name, HRESULT hr) {
  put_text(name);
  put_text(" ");
  put_hex((unsigned long)hr);
  end_line();
}

/* Derives the two dependent fields: 48000 Hz, 2 channels and 16 bits give a block of 4 bytes and
   192000 bytes per second. The block size must be set before the byte rate, which is computed from
   it. */
static void wave(WAVEFORMATEX *f, DWORD rate, WORD channels, WORD bits) {
  f->wFormatTag = WAVE_FORMAT_PCM;
  f->nChannels = channels;
  f->nSamplesPerSec = rate;
  f->wBitsPerSample = bits;
  f->nBlockAlign = (WORD)(channels * bits / 8);
  f->nAvgBytesPerSec = rate * f->nBlockAlign;
  f->cbSize = 0;
}

/* Callers use the result unchecked, because a refused buffer ends the process with code 3. The
   other exit codes tell the failing step as well: 1 the files, 2 the device, 4 the lock, 5 the 3D
   buffer, 6 the listener. */
static IDirectSoundBuffer *make_buffer(IDirectSound8 *ds, DWORD flags, DWORD bytes, DWORD rate, WORD channels,
                                       WORD bits) {
  WAVEFORMATEX f;
  DSBUFFERDESC d;
  IDirectSoundBuffer *b = NULL;
  wave(&f, rate, channels, bits);
  d.dwSize = sizeof d;
  d.dwFlags = flags;
  d.dwBufferBytes = bytes;
  d.dwReserved = 0;
  d.lpwfxFormat = &f;
  d.guid3DAlgorithm = zero_guid;
  if (FAILED(IDirectSound8_CreateSoundBuffer(ds, &d, &b, NULL))) ExitProcess(3);
  return b;
}

/* 16-bit stereo, 48000 Hz: FRAMES frames of a square wave of +-amp, 50 frames high, 50 low. */
#define FRAMES 4800
/* The buffer has 4800 frames of 4 bytes, 19200 bytes or 100 ms, and the returned reference belongs
   to the caller. */
static IDirectSoundBuffer *square(IDirectSound8 *ds, DWORD flags, short amp) {
  IDirectSoundBuffer *b = make_buffer(ds, flags, FRAMES * 4, 48000, 2, 16);
  void *p1, *p2;
  DWORD n1, n2;
  /* With DSBLOCK_ENTIREBUFFER the byte count is ignored, so 0 will do. A lock of the whole buffer
     from its start does not wrap, so the first pointer covers all of it and the second piece is
     not filled. */
  if (FAILED(IDirectSoundBuffer_Lock(b, 0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER))) ExitProcess(4);
  short *s = (short *)p1;
  for (int i = 0; i < FRAMES; ++i) {
    /* Frames 0 to 49 get +amp and 50 to 99 get -amp, a period of 100 frames or 480 Hz. */
    short v = (i / 50) % 2 ? (short)-amp : amp;
    s[2 * i] = v;
    s[2 * i + 1] = v;
  }
  IDirectSoundBuffer_Unlock(b, p1, n1, p2, n2);
  return b;
}

/* Starts the buffer once from its current position and polls its status every 5 ms. The limit of
   1000 polls, about 5 seconds, keeps a buffer that never stops from hanging the run. */
static void play_to_end(IDirectSoundBuffer *b) {
  DWORD status = 0;
  IDirectSoundBuffer_Play(b, 0, 0, 0);
  for (int i = 0; i < 1000; ++i) {
    Sleep(5);
    IDirectSoundBuffer_GetStatus(b, &status);
    if (!(status & DSBSTATUS_PLAYING)) break;
  }
}

/* The buffer has to be made with DSBCAPS_CTRL3D for this interface to be granted; a refusal ends
   the process with code 5. */
static IDirectSound3DBuffer *buffer_3d(IDirectSoundBuffer *b) {
  IDirectSound3DBuffer *b3 = NULL;
  if (FAILED(IDirectSoundBuffer_QueryInterface(b, &IID_IDirectSound3DBuffer, (void **)&b3))) ExitProcess(5);
  return b3;
}

/* Plays one case on a device of its own. Nothing is released here, since entry() ends the process
   right after the return. */
static void sound_case(char which) {
  IDirectSound8 *ds = NULL;
  HRESULT hr = which == '1' ? DirectSoundCreateOrdinal11(NULL, &ds, NULL) : DirectSoundCreate8(NULL, &ds, NULL);
  if (FAILED(hr) || ds == NULL) ExitProcess(2);
  IDirectSound8_SetCooperativeLevel(ds, NULL, DSSCL_PRIORITY);
  IDirectSoundBuffer *b, *b2;
  IDirectSound3DBuffer *b3;
  IDirectSound3DListener *listener;
  switch (which) {
    case '1': /* unchanged */
      play_to_end(square(ds, DSBCAPS_CTRLVOLUME, 10000));
      break;
    case '2': /* 0.1 */
      b = square(ds, DSBCAPS_CTRLVOLUME, 10000);
      /* Volume is in hundredths of a decibel: -2000 is -20 dB, a factor of 0.1, so the peaks of
         10000 become 1000. */
      IDirectSoundBuffer_SetVolume(b, -2000);
      play_to_end(b);
      break;
    case '3': /* left 0.1 */
      b = square(ds, DSBCAPS_CTRLPAN, 10000);
      /* A positive pan lowers the left channel only: 2000 takes 20 dB off it, leaving 1000 on the
         left and 10000 on the right. */
      IDirectSoundBuffer_SetPan(b, 2000);
      play_to_end(b);
      break;
    case '4': /* on the right at 5 units: left silent, right 0.2 */
    case '5': /* the listener moved onto it, deferred then committed: full on both */
    case '6': /* 3D processing off */
      b = square(ds, DSBCAPS_CTRL3D, 10000);
      b3 = buffer_3d(b);
      /* The listener starts at the origin facing +z, so +x is to its right. With the default
         minimum distance of 1, a distance of 5 scales by 1/5 and 10000 becomes 2000. */
      IDirectSound3DBuffer_SetPosition(b3, 5.0f, 0.0f, 0.0f, DS3D_IMMEDIATE);
      if (which == '5') {
        /* The listener is asked of the secondary buffer here, while checks() asks the device
           object for it. */
        if (FAILED(IDirectSoundBuffer_QueryInterface(b, &IID_IDirectSound3DListener, (void **)&listener)))
          ExitProcess(6);
        /* A deferred position takes effect only with the commit. Without it the sound would stay 5
           units away, as in case '4'. */
        IDirectSound3DListener_SetPosition(listener, 5.0f, 0.0f, 0.0f, DS3D_DEFERRED);
        IDirectSound3DListener_CommitDeferredSettings(listener);
      }
      if (which == '6') IDirectSound3DBuffer_SetMode(b3, DS3DMODE_DISABLE, DS3D_IMMEDIATE);
      play_to_end(b);
      break;
    case '7': { /* 8-bit mono at 24000 Hz: runs of 0xC0 and 0x40 */
      b = make_buffer(ds, 0, 2400, 24000, 1, 8);
      void *p1, *p2;
      DWORD n1, n2;
      /* 2400 bytes are 2400 samples in 8-bit mono, 100 ms at 24000 Hz. */
      IDirectSoundBuffer_Lock(b, 0, 2400, &p1, &n1, &p2, &n2, 0);
      unsigned char *s = (unsigned char *)p1;
      /* 8-bit samples are unsigned around 0x80, so 0xC0 is +64 and 0x40 is -64, half scale each
         way. Runs of 40 samples give 300 Hz. */
      for (int i = 0; i < 2400; ++i) s[i] = (i / 40) % 2 ? 0x40 : 0xC0;
      IDirectSoundBuffer_Unlock(b, p1, n1, p2, n2);
      play_to_end(b);
      break;
    }
    case '8': /* two at half scale together: 1.0 through the soft clip */
      b = square(ds, 0, 16384);
      b2 = square(ds, 0, 16384);
      /* b2 is started first and only b is polled; both last 100 ms. Each peaks at 16384 / 32768 =
         0.5, so the sum reaches 1.0 where the two waves line up. */
      IDirectSoundBuffer_Play(b2, 0, 0, 0);
      play_to_end(b);
      break;
    case '9': { /* 100 bytes looping: 25 frames again and again */
      b = make_buffer(ds, 0, 100, 48000, 2, 16);
      void *p1, *p2;
      DWORD n1, n2;
      IDirectSoundBuffer_Lock(b, 0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER);
      short *s = (short *)p1;
      for (int i = 0; i < 25; ++i) {
        /* The left channel climbs from 100 to 2500 and the right mirrors it below zero. No two
           frames are alike, so a skipped frame, a bad wrap or swapped channels would show in the
           capture. */
        s[2 * i] = (short)(100 * (i + 1));
        s[2 * i + 1] = (short)(-100 * (i + 1));
      }
      IDirectSoundBuffer_Unlock(b, p1, n1, p2, n2);
      IDirectSoundBuffer_Play(b, 0, 0, DSBPLAY_LOOPING);
      /* 300 ms are 14400 frames, about 576 passes over the 25. A looping buffer never ends by
         itself, hence the fixed wait and the Stop instead of play_to_end. */
      Sleep(300);
      IDirectSoundBuffer_Stop(b);
      break;
    }
  }
  Sleep(200); /* the device plays the rest as silence */
}

/* 256 bytes, more than the 200 claimed in dwSize, and filled with a pattern before each query so
   that words the call leaves alone can be told from written ones. */
static DWORD caps_words[64];

/* Writes the answers as lines in a fixed order. Buffer b is shared by most steps and gives up its
   references midway, so the steps before and after that point cannot be swapped. */
static void checks(void) {
  IDirectSound8 *ds = NULL;
  say("DirectSoundCreate8", DirectSoundCreate8(NULL, &ds, NULL));
  say("DirectSoundCreate8(NULL)", DirectSoundCreate8(NULL, NULL, NULL));

  /* Capabilities: dwSize 200 leaves what lies after the structure alone. */
  for (int i = 0; i < 64; ++i) caps_words[i] = 0xA5A5A5A5;
  caps_words[0] = 200;
  say("DS_GetCaps", IDirectSound8_GetCaps(ds, (DSCAPS *)caps_words));
  put_text("DSCAPS");
  /* DSCAPS is 24 words long, so words 1 to 23 are its fields after dwSize, and words 24 and 25 lie
     behind it. */
  for (int i = 1; i < 26; ++i) {
    put_text(" ");
    put_hex(caps_words[i]);
  }
  end_line();
  /* Output variables start at values of their own, here 7, so that a call which writes nothing
     shows up in the line. */
  DWORD speakers = 7, certified = 7;
  say("GetSpeakerConfig", IDirectSound8_GetSpeakerConfig(ds, &speakers));
  say("VerifyCertification", IDirectSound8_VerifyCertification(ds, &certified));
  put_text("speakers ");
  put_dec((long)speakers);
  put_text(" certified ");
  put_dec((long)certified);
  end_line();

  /* A 4096-byte buffer: Lock wraps, the write cursor leads by a quarter. */
  IDirectSoundBuffer *b = make_buffer(ds, 0xE8, 4096, 48000, 2, 16);
  for (int i = 0; i < 64; ++i) caps_words[i] = 0xA5A5A5A5;
  caps_words[0] = 200;
  say("DSB_GetCaps", IDirectSoundBuffer_GetCaps(b, (DSBCAPS *)caps_words));
  put_text("DSBCAPS");
  /* DSBCAPS has 5 words: 1 to 4 are fields, and 5 to 7 show whether anything behind it was
     written. */
  for (int i = 1; i < 8; ++i) {
    put_text(" ");
    put_hex(caps_words[i]);
  }
  end_line();
  void *p1, *p2, *base;
  DWORD n1, n2;
  /* Keeps the start of the buffer, so that later locks print as offsets instead of addresses that
     may change from run to run. */
  IDirectSoundBuffer_Lock(b, 0, 0, &base, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER);
  /* Offset and byte count. 3000 + 2000 passes the end at 4096, so that lock splits into 1096 bytes
     at +3000 and 904 at the base. The others try an offset past the end, a zero count and a count
     larger than the buffer. */
  static const DWORD locks[][2] = {{3000, 2000}, {5000, 100}, {0, 0}, {100, 9000}};
  for (int i = 0; i < 4; ++i) {
    HRESULT hr = IDirectSoundBuffer_Lock(b, locks[i][0], locks[i][1], &p1, &n1, &p2, &n2, 0);
    put_text("Lock ");
    put_dec((long)locks[i][0]);
    put_text(" ");
    put_dec((long)locks[i][1]);
    put_text(" ");
    put_hex((unsigned long)hr);
    put_text(" +");
    put_dec((long)((char *)p1 - (char *)base));
    put_text(" ");
    put_dec((long)n1);
    put_text(p2 == NULL ? " null " : p2 == base ? " base " : " other ");
    put_dec((long)n2);
    end_line();
  }
  /* Byte 400 is frame 100. With a lead of a quarter, 1024 bytes, the write cursor would stand at
     1424. */
  IDirectSoundBuffer_SetCurrentPosition(b, 400);
  DWORD play = 1, write = 1;
  IDirectSoundBuffer_GetCurrentPosition(b, &play, &write);
  put_text("cursors ");
  put_dec((long)play);
  put_text(" ");
  put_dec((long)write);
  end_line();
  /* DSBLOCK_FROMWRITECURSOR ignores the offset argument, so the printed offset can be compared
     with the write cursor in the line above. */
  IDirectSoundBuffer_Lock(b, 0, 16, &p1, &n1, &p2, &n2, DSBLOCK_FROMWRITECURSOR);
  put_text("Lock from write cursor +");
  put_dec((long)((char *)p1 - (char *)base));
  end_line();

  WAVEFORMATEX f;
  DWORD size = 0;
  for (int i = 0; i < (int)sizeof f; ++i) ((unsigned char *)&f)[i] = 0xEE;
  say("GetFormat", IDirectSoundBuffer_GetFormat(b, &f, sizeof f, &size));
  put_text("format ");
  put_dec(f.wFormatTag);
  put_text(" ");
  put_dec(f.nChannels);
  put_text(" ");
  put_dec((long)f.nSamplesPerSec);
  put_text(" ");
  put_dec((long)f.nAvgBytesPerSec);
  put_text(" ");
  put_dec(f.nBlockAlign);
  put_text(" ");
  put_dec(f.wBitsPerSample);
  put_text(" ");
  put_dec(f.cbSize);
  put_text(" size ");
  put_dec((long)size);
  end_line();

  LONG volume = 1, pan = 1;
  DWORD freq = 1, status = 9;
  /* The three values lie outside DirectSound's ranges: volume below -10000, pan above 10000,
     frequency below 100. Reading them back shows what became of each; the results of the setters
     are not recorded. */
  IDirectSoundBuffer_SetVolume(b, -20000);
  IDirectSoundBuffer_SetPan(b, 12000);
  IDirectSoundBuffer_SetFrequency(b, 50);
  IDirectSoundBuffer_GetVolume(b, &volume);
  IDirectSoundBuffer_GetPan(b, &pan);
  IDirectSoundBuffer_GetFrequency(b, &freq);
  IDirectSoundBuffer_GetStatus(b, &status);
  put_text("volume ");
  put_dec(volume);
  put_text(" pan ");
  put_dec(pan);
  put_text(" frequency ");
  put_dec((long)freq);
  put_text(" status ");
  put_dec((long)status);
  end_line();
  /* -10000 is the lowest volume, so the looping below makes no audible sound. */
  IDirectSoundBuffer_SetVolume(b, -10000);
  IDirectSoundBuffer_Play(b, 0, 0, DSBPLAY_LOOPING);
  IDirectSoundBuffer_GetStatus(b, &status);
  put_text("looping status ");
  put_dec((long)status);
  end_line();
  IDirectSoundBuffer_Stop(b);

  /* Interfaces and counts. */
  IDirectSoundBuffer8 *b8 = NULL;
  /* Starts non-null so that a null stored by a refused query can be seen. */
  void *other = (void *)1;
  say("QI IDirectSoundBuffer8", IDirectSoundBuffer_QueryInterface(b, &IID_IDirectSoundBuffer8, (void **)&b8));
  put_text(b8 == (void *)b ? "same object" : "other object");
  end_line();
  say("QI IDirectSoundNotify", IDirectSoundBuffer_QueryInterface(b, &IID_IDirectSoundNotify, &other));
  put_text(other == NULL ? "ppv null" : "ppv set");
  end_line();
  say("QI null ppv", IDirectSoundBuffer_QueryInterface(b, &IID_IDirectSoundBuffer8, NULL));
  IDirectSound3DBuffer *b3a = NULL, *b3b = NULL;
  /* Both pointers are kept: b3a for the reference counts and b3b for the distance query, after b
     has been released. */
  IDirectSoundBuffer_QueryInterface(b, &IID_IDirectSound3DBuffer, (void **)&b3a);
  IDirectSoundBuffer_QueryInterface(b, &IID_IDirectSound3DBuffer, (void **)&b3b);
  put_text(b3a != b3b && b3a != (void *)b ? "3D objects distinct" : "3D objects shared");
  end_line();
  IDirectSound8 *ds2 = NULL;
  IDirectSound8_QueryInterface(ds, &IID_IDirectSound8, (void **)&ds2);
  put_text(ds2 == ds ? "IDirectSound8 same" : "IDirectSound8 other");
  end_line();
  /* One AddRef against four Releases gives up three references more than it takes. The printed
     counts show how the references from make_buffer and from the queries above add up. */
  put_text("AddRef ");
  put_dec((long)IDirectSoundBuffer_AddRef(b));
  put_text(" Release ");
  put_dec((long)IDirectSoundBuffer_Release(b));
  put_text(" Release ");
  put_dec((long)IDirectSoundBuffer_Release(b));
  put_text(" Release ");
  put_dec((long)IDirectSoundBuffer_Release(b));
  put_text(" again ");
  put_dec((long)IDirectSoundBuffer_Release(b));
  end_line();
  /* Released: an unknown object now. */
  for (int i = 0; i < 64; ++i) caps_words[i] = 0xA5A5A5A5;
  /* 20 is the exact size of DSBCAPS, so word 5, the last one printed, lies just behind it. */
  caps_words[0] = 20;
  say("released GetCaps", IDirectSoundBuffer_GetCaps(b, (DSBCAPS *)caps_words));
  put_text("released DSBCAPS");
  for (int i = 1; i < 6; ++i) {
    put_text(" ");
    put_hex(caps_words[i]);
  }
  end_line();
  say("released Lock", IDirectSoundBuffer_Lock(b, 0, 4, &p1, &n1, &p2, &n2, 0));
  freq = 1;
  IDirectSoundBuffer_GetFrequency(b, &freq);
  put_text("released frequency ");
  put_dec((long)freq);
  put_text(" 3D AddRef ");
  put_dec((long)IDirectSound3DBuffer_AddRef(b3a));
  put_text(" Release ");
  put_dec((long)IDirectSound3DBuffer_Release(b3a));
  put_text(" Release ");
  put_dec((long)IDirectSound3DBuffer_Release(b3a));
  put_text(" listener AddRef ");
  IDirectSound3DListener *listener = NULL;
  IDirectSound8_QueryInterface(ds, &IID_IDirectSound3DListener, (void **)&listener);
  put_dec((long)IDirectSound3DListener_AddRef(listener));
  put_text(" Release ");
  put_dec((long)IDirectSound3DListener_Release(listener));
  end_line();
  float d = 0;
  IDirectSound3DBuffer_GetMaxDistance(b3b, &d);
  put_text("released 3D max distance ");
  /* Printed in thousands: DirectSound's default of 1e9 gives "1000000e3", and 0e3 means that
     nothing was stored. */
  put_dec((long)(d / 1000.0f));
  put_text("e3");
  end_line();

  /* Sizes Windows takes as asked, and the ones it refuses. */
  static const DWORD sizes[] = {100, 0, 2, 8 << 20};
  /* make_buffer ends the process on a refusal, so the lines after this loop appear only if all
     four sizes, zero included, are accepted. */
  for (int i = 0; i < 4; ++i) {
    IDirectSoundBuffer *s = make_buffer(ds, 0, sizes[i], 22050, 1, 8);
    DSBCAPS c;
    c.dwSize = sizeof c;
    IDirectSoundBuffer_GetCaps(s, &c);
    put_text("size ");
    put_dec((long)sizes[i]);
    put_text(" -> ");
    put_dec((long)c.dwBufferBytes);
    end_line();
    IDirectSoundBuffer_Release(s);
  }
  WAVEFORMATEX bad;
  DSBUFFERDESC desc = {sizeof desc, 0, 4096, 0, &bad, zero_guid};
  /* Non-null on purpose, so the line below can tell whether the refused call cleared it. */
  IDirectSoundBuffer *nb = (IDirectSoundBuffer *)1;
  /* desc already points at this format, so filling it here is in time for the call. Six 16-bit
     channels give a block of 12 bytes. */
  wave(&bad, 48000, 6, 16);
  say("six channels", IDirectSound8_CreateSoundBuffer(ds, &desc, &nb, NULL));
  put_text(nb == NULL ? "buffer null" : "buffer set");
  end_line();
  desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
  /* The description is used again for the primary buffer, which takes no format when it is
     created. */
  desc.lpwfxFormat = NULL;
  IDirectSound8_CreateSoundBuffer(ds, &desc, &nb, NULL);
  say("primary Lock", IDirectSoundBuffer_Lock(nb, 0, 4, &p1, &n1, &p2, &n2, 0));
}

/* Without a device positions follow the wall clock. */
static void headless(void) {
  IDirectSound8 *ds = NULL;
  say("DirectSoundCreate", DirectSoundCreate(NULL, (IDirectSound **)&ds, NULL));
  /* One second long: the 300 ms wait moves the cursor by about 57600 of 192000 bytes, so second -
     first needs no handling of a wrap. */
  IDirectSoundBuffer *loop = make_buffer(ds, 0, 48000 * 4, 48000, 2, 16);
  /* Only 100 ms long, so it should be over when its status is read after the wait. */
  IDirectSoundBuffer *once = make_buffer(ds, 0, 4800 * 4, 48000, 2, 16);
  DWORD first = 0, second = 0, write = 0, status = 9;
  IDirectSoundBuffer_Play(loop, 0, 0, DSBPLAY_LOOPING);
  IDirectSoundBuffer_Play(once, 0, 0, 0);
  IDirectSoundBuffer_GetCurrentPosition(loop, &first, &write);
  /* Taken right after the first position, as `elapsed` is right after the second, so both spans
     match even when Sleep runs long. At 48000 Hz, 300 ms is 14400 frames. */
  DWORD t0 = GetTickCount();
  Sleep(300);
  IDirectSoundBuffer_GetCurrentPosition(loop, &second, &write);
  DWORD elapsed = GetTickCount() - t0;
  IDirectSoundBuffer_GetStatus(once, &status);
  put_text("advanced ");
  put_dec((long)((second - first) / 4));
  put_text(" frames in ");
  put_dec((long)elapsed);
  put_text(" ms");
  end_line();
  put_text("one-shot status ");
  put_dec((long)status);
  end_line();
  IDirectSoundBuffer_GetStatus(loop, &status);
  put_text("looping status ");
  put_dec((long)status);
  end_line();
}

/* The process starts here without a C runtime, so each path ends in ExitProcess instead of
   returning. */
void __stdcall entry(void) {
  char which = 0;
  DWORD got = 0;
  HANDLE c = CreateFileA("case.txt", GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  /* Reading an empty file succeeds with 0 bytes, which only the test of `got` catches. */
  if (c == INVALID_HANDLE_VALUE || !ReadFile(c, &which, 1, &got, NULL) || got != 1) ExitProcess(1);
  CloseHandle(c);
  if (which >= '1' && which <= '9') {
    sound_case(which);
    ExitProcess(0);
  }
  /* Opened after the sound cases have left, so they do not touch this file. An unknown letter
     leaves it empty and still exits with 0. */
  out_file = CreateFileA("dsound_lines.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out_file == INVALID_HANDLE_VALUE) ExitProcess(1);
  if (which == 'c') checks();
  if (which == 'h') headless();
  CloseHandle(out_file);
  ExitProcess(0);
}
