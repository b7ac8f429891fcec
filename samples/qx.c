// QX sample firmware for the ATmega88: blinks the status LED and answers a few one-letter
// commands on the UART. It exists to give the boot loader a real program to send; the
// EEPROM block below is what the instrument keeps its version and calibration in.
#include <avr/eeprom.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <stdint.h>

#define BAUD 38400UL
#define UBRR_VALUE ((F_CPU / (16UL * BAUD)) - 1)

// The layout the instrument's firmware expects; the first word must stay the version.
struct QxEeprom {
    uint16_t version;     // version times ten: 30 is 3.0
    uint16_t marker;      // set to 1 by the boot loader once a download completes
    int16_t offset[4];    // ADC offset per channel, in counts
    uint16_t gain[4];     // gain per channel, 1.0 = 0x4000
    uint32_t refMicrovolt; // reference voltage
    int16_t tempCoeff;    // ppm per kelvin
    uint8_t filter;       // moving-average length
    uint8_t channels;     // number of channels fitted
    char serial[12];      // serial number, NUL padded
};

struct QxEeprom EEMEM qxEeprom = {
    .version = 30,
    .marker = 0x0705,
    .offset = {-12, 7, 0, 3},
    .gain = {0x4000, 0x4012, 0x3FE8, 0x4003},
    .refMicrovolt = 2495000UL,
    .tempCoeff = -25,
    .filter = 8,
    .channels = 4,
    .serial = "QX-0301-117",
};

static volatile uint8_t ticks;

ISR(TIMER0_OVF_vect) {
    // about 30 overflows a second at 8 MHz / 1024: toggle the LED twice a second
    if (++ticks >= 15) {
        ticks = 0;
        PINB = _BV(PB5);
    }
}

static void uartPut(char c) {
    while (!(UCSR0A & _BV(UDRE0))) {
    }
    UDR0 = c;
}

static void uartText(const char* s) {
    while (*s) {
        uartPut(*s++);
    }
}

static void uartHex(uint16_t value, uint8_t digits) {
    while (digits--) {
        uint8_t d = (value >> (digits * 4)) & 0x0F;
        uartPut(d < 10 ? '0' + d : 'A' + d - 10);
    }
}

static void uartDecimal(int32_t value) {
    char buf[11];
    uint8_t n = 0;
    uint32_t u = value < 0 ? -(uint32_t)value : (uint32_t)value;
    if (value < 0) {
        uartPut('-');
    }
    do {
        buf[n++] = '0' + u % 10;
        u /= 10;
    } while (u);
    while (n) {
        uartPut(buf[--n]);
    }
}

static void showVersion(void) {
    uint16_t v = eeprom_read_word(&qxEeprom.version);
    uartText("QX ");
    uartDecimal(v / 10);
    uartPut('.');
    uartDecimal(v % 10);
    uartText(" marker ");
    uartHex(eeprom_read_word(&qxEeprom.marker), 4);
    uartText("\r\n");
}

static void showCalibration(void) {
    struct QxEeprom cal;
    eeprom_read_block(&cal, &qxEeprom, sizeof cal);
    cal.serial[sizeof cal.serial - 1] = 0;
    uartText("serial ");
    uartText(cal.serial);
    uartText("\r\nref uV ");
    uartDecimal(cal.refMicrovolt);
    uartText(" tc ");
    uartDecimal(cal.tempCoeff);
    uartText(" filter ");
    uartDecimal(cal.filter);
    uartText("\r\n");
    for (uint8_t ch = 0; ch < cal.channels && ch < 4; ++ch) {
        uartText("ch");
        uartDecimal(ch);
        uartText(" offset ");
        uartDecimal(cal.offset[ch]);
        uartText(" gain 0x");
        uartHex(cal.gain[ch], 4);
        uartText("\r\n");
    }
}

static uint16_t readChannel(uint8_t ch) {
    ADMUX = _BV(REFS0) | (ch & 0x07);
    ADCSRA |= _BV(ADSC);
    while (ADCSRA & _BV(ADSC)) {
    }
    return ADC;
}

static void showReadings(void) {
    uint8_t channels = eeprom_read_byte(&qxEeprom.channels);
    for (uint8_t ch = 0; ch < channels && ch < 4; ++ch) {
        int32_t raw = readChannel(ch) + (int16_t)eeprom_read_word((uint16_t*)&qxEeprom.offset[ch]);
        int32_t scaled = (raw * eeprom_read_word(&qxEeprom.gain[ch])) >> 14;
        uartText("ch");
        uartDecimal(ch);
        uartPut(' ');
        uartDecimal(scaled);
        uartText("\r\n");
    }
}

int main(void) {
    DDRB |= _BV(DDB5);
    TCCR0B = _BV(CS02) | _BV(CS00);  // clk / 1024
    TIMSK0 = _BV(TOIE0);
    ADCSRA = _BV(ADEN) | _BV(ADPS2) | _BV(ADPS1);
    UBRR0H = (uint8_t)(UBRR_VALUE >> 8);
    UBRR0L = (uint8_t)UBRR_VALUE;
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    sei();
    showVersion();
    for (;;) {
        if (!(UCSR0A & _BV(RXC0))) {
            continue;
        }
        switch (UDR0) {
            case 'v':
                showVersion();
                break;
            case 'c':
                showCalibration();
                break;
            case 'r':
                showReadings();
                break;
            default:
                uartText("?\r\n");
                break;
        }
    }
}
