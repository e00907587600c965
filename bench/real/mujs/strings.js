// Strings: building, splitting, joining, searching, replacing.
var parts = [];
for (var i = 0; i < 4000; i++) parts.push("item" + i + ":" + (i * 31 % 1000));
var text = parts.join(",");
var fields = text.split(","), total = 0;
for (var i = 0; i < fields.length; i++) total += parseInt(fields[i].split(":")[1], 10);
var s = "";
for (var i = 0; i < 4000; i++) s += String.fromCharCode(97 + i % 26);
var count = 0;
for (var i = 0; i < 300; i++) count += s.indexOf("xyz", i) + s.toUpperCase().length;
var h = 0;
for (var i = 0; i < text.length; i += 3) h = (h * 31 + text.charCodeAt(i)) % 1000003;
print(text.length, total, count, h, text.replace(/item1/g, "I").length);
