.pragma library

// Display and timing rules of the OTP account cards.

// "123456" -> "123 456", "12345678" -> "1234 5678"; no code -> "*** ***".
function formatCode(code) {
    var s = code ? String(code) : ""
    if (s.length === 0)
        return "*** ***"
    if (s.length === 6)
        return s.substring(0, 3) + " " + s.substring(3)
    if (s.length === 8)
        return s.substring(0, 4) + " " + s.substring(4)
    return s
}

// Codes turn at second 0, and at second 30 when a 30-second account is shown.
function reloadDue(second, items) {
    if (second === 0)
        return true
    if (second !== 30)
        return false
    for (var i = 0; i < items.length; ++i) {
        if (items[i].period === 30)
            return true
    }
    return false
}

// Seconds left in the current period.
function remainingSeconds(period, epochSeconds) {
    if (!(period > 0))
        return 0
    return period - (Math.floor(epochSeconds) % period)
}
