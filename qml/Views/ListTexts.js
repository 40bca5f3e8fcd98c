.pragma library

// Texts and filtering shared by the searchable list pages.

function count(value) {
    var n = Number(value)
    return isFinite(n) ? n : 0
}

function usedText(used, total) {
    return count(used) + "/" + count(total) + " used"
}

function foundText(n) {
    return "Found " + n + " result" + (n === 1 ? "" : "s")
}

// Items whose named fields, in lower case, contain the keyword (trimmed when
// asked); a blank keyword keeps every item.
function filter(items, keyword, fieldNames, trimKeyword) {
    var raw = String(keyword || "")
    if (raw.trim().length === 0)
        return items.slice()
    var key = (trimKeyword ? raw.trim() : raw).toLowerCase()
    return items.filter(function (item) {
        return fieldNames.some(function (name) {
            return String(item[name] || "").toLowerCase().indexOf(key) >= 0
        })
    })
}
